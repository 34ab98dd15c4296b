# Stores the seeded results of each registered routine, as the installed
# package computes them, into tests/testthat/fixtures/native-replay.rds, for
# test-native-replay.R to compare later builds against. Run from the package
# directory: Rscript tools/make-native-replay.R [library]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
source(file.path("tests", "testthat", "helper-native-replay.R"))
runs <- native_replay_runs()
path <- file.path("tests", "testthat", "fixtures", "native-replay.rds")
saveRDS(runs, path, version = 2)
cat(sprintf("%d runs into %s (%d bytes)\n", length(runs), path, file.size(path)))
