# One benchmark measurement in its own R process, so that peak memory is the
# run's own: Rscript measure.R <library> <dataset.rds> <design> <threads>
#   <proposals> <recordings> <evaluator> <result.rds> [<start.rds>]
# The timed runs continue the chain from the state in start.rds, where given;
# the check run always starts afresh.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
table <- readRDS(args[[2]])
design <- args[[3]]
threads <- as.integer(args[[4]])
proposals <- as.integer(args[[5]])
recordings <- as.integer(args[[6]])
evaluator <- args[[7]]
start <- if (length(args) >= 9) readRDS(args[[9]]) else NULL
ng <- max(table[, ncol(table)])
matrix_design <- if (design == "per_source") diag(1, ng) else matrix(1, ng, 1)

run <- function(samples, burnin, thin, seed = 1, from = start) {
  set.seed(seed)
  elapsed <- system.time(utils::capture.output(
    result <- tarnwick:::native_chain(table, 1, c(1, 1), c(1, 1), matrix_design,
                                      matrix_design, as.integer(samples),
                                      as.integer(burnin), as.integer(thin), from,
                                      threads, evaluator)))[["elapsed"]]
  list(seconds = elapsed, result = result)
}

# The shorter of two: a set-up slowed by the machine would be taken off the
# proposals' time.
setup <- min(run(0, 0, 1)$seconds, run(0, 0, 1)$seconds)
moving <- run(0, 1, proposals)
check <- run(3, 2, 5, seed = 7, from = NULL)$result
# Peak memory before the timed recordings, whose stored likelihoods would
# otherwise count: it is the model's and the evaluator's.
peak <- as.numeric(sub("kB", "", grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
                       |> sub(pattern = "VmHWM:", replacement = ""))) * 1024
recording <- run(recordings, 0, 1)
saveRDS(list(setup = setup,
             per_proposal = max(0, moving$seconds - setup) / proposals,
             per_recording = max(0, recording$seconds - setup) / recordings,
             peak_bytes = peak, check = check,
             accept = moving$result$accept), args[[8]])
