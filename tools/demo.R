# A short fit of the island model on the Alberta CGF example data, run by
# `make demo`. It fits a random subsample with short chains so that it ends
# within a few minutes on a two-core machine; a real analysis uses every
# isolate and the default chain lengths of fit_island().
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

per_group <- 150   # isolates drawn from each of Human, Cattle, Chicken, Water
chains <- 2
samples <- 200
burnin <- 40
thin <- 20
started <- proc.time()[["elapsed"]]

cgf <- read.csv(tarnwick_example("alberta_cgf40"))
loci <- grep("^cj", names(cgf), value = TRUE)
set.seed(20240601)
rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source),
                           sample, size = per_group)))
cat("tarnwick demo: island model fit on the Alberta CGF example data\n")
cat(sprintf(paste0("This is a demonstration: %d of the %d isolates (%d drawn ",
                   "at random from each group, seed 20240601), %d chains of ",
                   "%d draws after a burn-in of %d x %d iterations.\n",
                   "A real analysis fits all isolates with longer chains; ",
                   "the cost of an iteration grows with the square of the ",
                   "number of distinct source types.\n\n"),
            length(rows), nrow(cgf), per_group, chains, samples, burnin, thin))

isolates <- island_isolates(cgf[rows, ], source = "source", human = "Human",
                            loci = loci, drop_missing = TRUE)
print(isolates)
cat("\n")

# The chains run side by side on two local R sessions; the workers find the
# package in the same library as this session.
future::plan(future::multisession, workers = min(chains, 2L))
fit <- progressr::with_progress(
  fit_island(isolates, chains = chains, samples = samples, burnin = burnin,
             thin = thin, seed = 1)
)
future::plan(future::sequential)

print(fit)
cat("\n")
print(summary(fit))
cat(sprintf("\nDemo finished in %.0f s.\n",
            proc.time()[["elapsed"]] - started))
