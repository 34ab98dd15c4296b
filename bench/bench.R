# Benchmark of the fast evaluator against the straightforward one, both
# chosen at run time from one installed library, run by `make bench` from
# the repository root:
#   Rscript bench/bench.R <library> [quick]
# It prints one table and writes it to bench/results/report.md. The MLST
# profiles are read from TARNWICK_DATA (default ../shared/data).
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
quick <- length(args) >= 2 && args[[2]] == "quick"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
source("bench/datasets.R")
results_dir <- "bench/results"
dir.create(results_dir, showWarnings = FALSE, recursive = TRUE)
all_threads <- parallel::detectCores()

data_dir <- Sys.getenv("TARNWICK_DATA", "../shared/data")
profiles <- read_profiles(file.path(data_dir, "pubmlst_campylobacter_profiles.tsv"))
scale_series <- if (quick) c(250, 1000) else c(250, 500, 1000, 2000, 4000, 8000)
datasets <- c(list(a_example = example_table(), b_mlst3000 = mlst_table(profiles, 3000)),
              setNames(lapply(scale_series, function(n) mlst_table(profiles, n, seed = n)),
                       sprintf("c_mlst%d", scale_series)))
if (quick) datasets$a_example <- NULL

shape <- function(table) {
  group <- table[, ncol(table)]
  types <- sum(vapply(unique(group[group > 0]), function(g) {
    length(unique(table[group == g, 1]))
  }, 1L))
  c(types = types, loci = ncol(table) - 2, humans = sum(group == 0), groups = max(group))
}

measure <- function(evaluator, file, design, threads, proposals, recordings, start) {
  out <- tempfile(fileext = ".rds")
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
  utils::capture.output(result <- .Call(
    "_tarnwick_island_chain", table, 1, c(1, 1), c(1, 1), matrix_design, matrix_design,
    0L, as.integer(proposals), 1L, NULL, all_threads, "fast", PACKAGE = "tarnwick"))
  result$state
}
warm_proposals <- 3000

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_real_)
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}
load_before <- load_average()

full_module <- new.env()
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")), PKG_CXXFLAGS = "-ffp-contract=off")
Rcpp::sourceCpp("bench/full_loglik.cpp", env = full_module)

rows <- list()
for (name in names(datasets)) {
  table <- datasets[[name]]
  file <- file.path(results_dir, paste0(name, ".rds"))
  saveRDS(table, file)
  sh <- shape(table)
  work <- sh[["types"]]^2 * sh[["loci"]]
  # A proposal changes one group's rows at random, and the groups differ in
  # size, so the straightforward evaluator takes at least five. The fast one
  # runs for about a second or more on one thread: the set-up time, measured
  # apart and taken off, varies by some milliseconds.
  reference_proposals <- max(5, min(40, round(1e9 / work)))
  fast_proposals <- max(2000, reference_proposals * 50, round(5e10 / work))
  # At least three recordings: the set-up time varies by more than one
  # recording of the larger sets takes. The fast evaluator records for
  # about half a second or more on all threads.
  recording_work <- work / sh[["types"]] * sh[["humans"]] * sh[["groups"]]
  reference_recordings <- max(3, min(10, round(3e8 / recording_work)))
  fast_recordings <- max(reference_recordings * 20, min(5000, round(4e11 / recording_work)))
  set.seed(3)
  ng <- sh[["groups"]]
  par <- list(migration = { m <- matrix(rgamma(ng * ng, 1), ng); m / rowSums(m) },
              mutation = cbind(0.05, rep(0.95, ng)), recombination = cbind(0.3, rep(0.7, ng)))
  full_reps <- as.integer(max(3, min(51, round(2e9 / work))))
  full1 <- utils::capture.output(t1 <- full_module$time_full_loglik(
    table, par$migration, par$mutation, par$recombination, 1L, 1L, full_reps))
  fullN <- utils::capture.output(tN <- full_module$time_full_loglik(
    table, par$migration, par$mutation, par$recombination, all_threads, 0L, full_reps))
  for (design in c("per_source", "shared")) {
    cat(sprintf("%s, %s ...\n", name, design))
    start <- tempfile(fileext = ".rds")
    saveRDS(warm_state(table, design, warm_proposals), start)
    ref <- measure("straightforward", file, design, 1, reference_proposals,
                   reference_recordings, start)
    fast <- measure_fast(file, design, fast_proposals, fast_recordings, start)
    fast1 <- fast$one
    fastN <- fast$all
    rows[[length(rows) + 1]] <- data.frame(
      data = name, design = design, types = sh[["types"]], loci = sh[["loci"]],
      humans = sh[["humans"]],
      full_ref_ms = 1e3 * t1[["reference"]], full_fast1_ms = 1e3 * t1[["fast"]],
      full_fastN_ms = 1e3 * tN[["fast"]],
      prop_ref_ms = 1e3 * ref$per_proposal, prop_fast1_ms = 1e3 * fast1$per_proposal,
      prop_fastN_ms = 1e3 * fastN$per_proposal,
      prop_speedup1 = ref$per_proposal / fast1$per_proposal,
      prop_speedupN = ref$per_proposal / fastN$per_proposal,
      parallel_eff = fast1$per_proposal / fastN$per_proposal / all_threads,
      rec_ref_ms = 1e3 * ref$per_recording, rec_fast1_ms = 1e3 * fast1$per_recording,
      rec_fastN_ms = 1e3 * fastN$per_recording,
      rec_speedup1 = ref$per_recording / fast1$per_recording,
      peak_ref_mb = ref$peak_bytes / 2^20, peak_fast_mb = fast1$peak_bytes / 2^20,
      identical = identical(ref$check, fast1$check) && identical(ref$check, fastN$check)
    )
  }
}
report <- do.call(rbind, rows)
numeric <- vapply(report, is.numeric, TRUE)
report[numeric] <- lapply(report[numeric], function(x) signif(x, 3))
cat(sprintf("\nthreads: 1 and %d (all); times in milliseconds; speedups against the straightforward evaluator\n\n",
            all_threads))
print(report, row.names = FALSE)
load_note <- sprintf(paste("Load average %.2f before the run and %.2f after it (1-minute figures);",
                             "times of the fast evaluator are medians of 3 runs, on one thread",
                             "and on all in turns. Timed chains continue from the state reached",
                             "after %d proposals from the default start."),
                     load_before, load_average(), warm_proposals)
cat("\n", load_note, "\n", sep = "")
lines <- c(sprintf("Benchmark, %s, %d threads", format(Sys.time()), all_threads), "", load_note, "",
           paste("|", paste(names(report), collapse = " | "), "|"),
           paste("|", paste(rep("---", ncol(report)), collapse = " | "), "|"),
           apply(report, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
writeLines(lines, file.path(results_dir, "report.md"))
if (!all(report$identical)) {
  cat("\nthe evaluators' runs differ\n")
  quit(status = 1)
}
