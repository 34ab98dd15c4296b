# Runs the testthat suite against the package installed in the library given
# as the first argument, and ends with the line "N passed, N failed".
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
filter <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
.libPaths(c(normalizePath(lib), .libPaths()))
options(testthat.progress.max_fails = Inf)
suppressPackageStartupMessages({
  library(testthat)
  library(tarnwick)
})
results <- testthat::test_dir("tests/testthat", filter = filter,
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, load_package = "none")
df <- as.data.frame(results)
failed <- sum(df$failed > 0 | df$error)
skipped <- sum(df$skipped & !(df$failed > 0 | df$error))
passed <- nrow(df) - failed - skipped
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
