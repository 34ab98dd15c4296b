# Stores the seeded results that test-fit-replay.R compares against: a fixed
# fit of a slice of the bundled data, its update(), a fit extended to its
# target, attributions overall and by covariate, per-case results,
# self-attributions and the command-line tool's files. Run it from the
# package's root against a build whose results are known to be right (it
# was first run before the R code was reshaped); the recipe itself is
# tests/testthat/helper-replay.R, so that the test computes the same.
#
# Usage: Rscript tools/make-fit-replay.R LIB
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1L) stop("usage: Rscript tools/make-fit-replay.R LIB")
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
for (helper in c("helper-fit.R", "helper-replay.R")) {
  sys.source(file.path("tests", "testthat", helper), envir = globalenv())
}
results <- replay_results()
path <- file.path("tests", "testthat", "fixtures", "fit-replay.rds")
saveRDS(results, path, compress = "xz")
cat("Wrote", path, "(", file.size(path), "bytes )\n")
