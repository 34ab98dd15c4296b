# Wall time of a self-attribution with folds under plan(sequential) and
# plan(multisession), and a check that both give the identical result.
# Usage: Rscript bench/self-attribution-plans.R LIB [WORKERS]
# Data: 800 isolates of the example data drawn with set.seed(1), all 40
# loci, isolates with missing calls dropped; 4 folds, each fit two chains
# of 100 draws (burn-in 20, thin 20), seed 1.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
workers <- if (length(args) >= 2) as.integer(args[[2]]) else 4L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

cgf <- read.csv(tarnwick_example("alberta_cgf40"))
loci <- grep("^cj", names(cgf), value = TRUE)
set.seed(1)
data <- cgf[sample(nrow(cgf), 800), ]
assess <- function() {
  suppressMessages(self_attribution(
    data, source = "source", human = "Human", loci = loci, folds = 4,
    drop_missing = TRUE, chains = 2, samples = 100, burnin = 20, thin = 20,
    seed = 1
  ))
}
time <- function(strategy) {
  future::plan(strategy)
  on.exit(future::plan(future::sequential))
  # Workers start and load the package before the clock runs, as they would
  # have in a session that had used them already.
  invisible(future.apply::future_lapply(seq_len(future::nbrOfWorkers()), function(i) {
    requireNamespace("tarnwick")
  }))
  seconds <- system.time(result <- assess())[["elapsed"]]
  result$call <- NULL
  list(seconds = seconds, result = result)
}
sequential <- time(future::sequential)
parallel <- time(future::tweak(future::multisession, workers = workers))
cat(sprintf("self-attribution, 4 folds x 2 chains, %d source isolates held out once\n",
            sum(sequential$result$confusion)))
cat(sprintf("  plan(sequential):                 %6.1f s\n", sequential$seconds))
cat(sprintf("  plan(multisession, workers = %d):  %6.1f s (workers started and loaded beforehand)\n",
            workers, parallel$seconds))
cat(sprintf("  identical results: %s; accuracy %.1f%%\n",
            identical(sequential$result, parallel$result),
            100 * sequential$result$accuracy))
