# A short fit of the island model on the Alberta CGF example data, run by
# `make demo`. It fits a random subsample with short chains so that it ends
# within a few minutes on a two-core machine; a real analysis uses every
# isolate and the default chain lengths of fit_island(). It then attributes
# the human cases to the sources and writes the plot of the shares to a PNG
# file (the second argument, if given) whose path it prints.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
# The plot goes to R's per-user cache unless a path is given, so that it
# never lands in the checkout (where the package build would pick it up).
png_file <- if (length(args) >= 2) args[[2]] else
  file.path(tools::R_user_dir("tarnwick", "cache"), "demo-attribution.png")
dir.create(dirname(png_file), recursive = TRUE, showWarnings = FALSE)
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

per_group <- 500   # isolates drawn from each of Human, Cattle, Chicken, Water
chains <- 2
samples <- 500
burnin <- 100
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
             thin = thin, seed = 1, target = NULL)
)
future::plan(future::sequential)

print(fit)
cat("\n")
print(summary(fit))

# The step users came for: the share of human cases each source explains.
cat("\n")
shares <- attribute_cases(fit, seed = 1)
print(shares)
grDevices::png(png_file, width = 1600, height = 900, res = 200)
print(plot(shares))
invisible(grDevices::dev.off())
cat("\nAttribution plot written to ", normalizePath(png_file), "\n", sep = "")
cat(sprintf("\nDemo finished in %.0f s.\n",
            proc.time()[["elapsed"]] - started))
