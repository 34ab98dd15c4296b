# Timing of proposals, shared by bench.R and efficiency.R: each
# measurement runs bench/measure.R in an R process of its own. Needs `lib`
# (the library to time) and `all_threads` defined first.
measure <- function(evaluator, file, design, threads, proposals, recordings, start,
                    out = tempfile(fileext = ".rds")) {
  status <- system2("Rscript", c("bench/measure.R", lib, file, design, threads, proposals,
                                 recordings, evaluator, out, start))
  if (status != 0) stop("measurement failed: ", file, " ", design, " ", threads)
  readRDS(out)
}

# The fast evaluator on one thread and on all of them, each time the median
# of `reps` runs in processes of their own, taken in turns so that a change
# in the machine's load falls on both; peak memory and the check run are
# the first run's.
measure_fast <- function(file, design, proposals, recordings, start, reps = 3) {
  runs <- list(one = list(), all = list())
  for (k in seq_len(reps)) {
    runs$one[[k]] <- measure("fast", file, design, 1, proposals, recordings, start)
    runs$all[[k]] <- measure("fast", file, design, all_threads, proposals, recordings, start)
  }
  lapply(runs, function(r) {
    first <- r[[1]]
    first$per_proposal <- stats::median(vapply(r, `[[`, 0, "per_proposal"))
    first$per_recording <- stats::median(vapply(r, `[[`, 0, "per_recording"))
    first
  })
}

# The state a chain reaches after `proposals` proposals from the default
# start, for the timed runs to continue from: a user's analysis spends
# nearly all of its proposals past the first few thousand, and a
# proposal's cost (how soon early rejection settles it, which groups it
# changes) differs along a chain.
warm_state <- function(table, design, proposals) {
  ng <- max(table[, ncol(table)])
  matrix_design <- if (design == "per_source") diag(1, ng) else matrix(1, ng, 1)
  set.seed(11)
  utils::capture.output(result <- tarnwick:::native_chain(
    table, 1, c(1, 1), c(1, 1), matrix_design, matrix_design,
    0L, as.integer(proposals), 1L, NULL, all_threads, "fast"))
  result$state
}
warm_proposals <- 3000

# What this machine allows: as many one-thread chains as there are threads,
# each in a process of its own and all at once. The mean of their speeds,
# relative to the median one-thread run alone, bounds the efficiency that
# any division of one chain over all threads can reach here, whatever the
# code: on a shared virtual machine some cores run slower once all are busy.
machine_ceiling <- function(file, design, proposals, start, alone) {
  base <- tempfile()
  together <- unlist(parallel::mclapply(seq_len(all_threads), function(k) {
    measure("fast", file, design, 1, proposals, 1, start,
            out = sprintf("%s-%d.rds", base, k))$per_proposal
  }, mc.cores = all_threads, mc.preschedule = FALSE))
  if (length(together) != all_threads || !is.numeric(together)) {
    stop("a one-thread chain of the ceiling failed: ", file, " ", design)
  }
  c(together_median_ms = 1e3 * stats::median(together), together_slowest_ms = 1e3 * max(together),
    ceiling = mean(alone / together))
}

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
