# Benchmark of the fast evaluator against the straightforward one, both
# chosen at run time from one installed library, run by `make bench` from
# the repository root:
#   Rscript bench/bench.R <library> [quick]
# It prints one table and writes it to bench/results/DATE-bench.md. The MLST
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

source("bench/proposal-timing.R")
ceiling_cases <- c("a_example", "b_mlst3000")
load_before <- load_average()

full_module <- new.env()
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")), PKG_CXXFLAGS = "-ffp-contract=off")
Rcpp::sourceCpp("bench/full_loglik.cpp", env = full_module)

rows <- list()
ceilings <- list()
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
    efficiency <- fast1$per_proposal / fastN$per_proposal / all_threads
    rows[[length(rows) + 1]] <- data.frame(
      data = name, design = design, types = sh[["types"]], loci = sh[["loci"]],
      humans = sh[["humans"]],
      full_ref_ms = 1e3 * t1[["reference"]], full_fast1_ms = 1e3 * t1[["fast"]],
      full_fastN_ms = 1e3 * tN[["fast"]],
      prop_ref_ms = 1e3 * ref$per_proposal, prop_fast1_ms = 1e3 * fast1$per_proposal,
      prop_fastN_ms = 1e3 * fastN$per_proposal,
      prop_speedup1 = ref$per_proposal / fast1$per_proposal,
      prop_speedupN = ref$per_proposal / fastN$per_proposal,
      parallel_eff = efficiency,
      rec_ref_ms = 1e3 * ref$per_recording, rec_fast1_ms = 1e3 * fast1$per_recording,
      rec_fastN_ms = 1e3 * fastN$per_recording,
      rec_speedup1 = ref$per_recording / fast1$per_recording,
      peak_ref_mb = ref$peak_bytes / 2^20, peak_fast_mb = fast1$peak_bytes / 2^20,
      identical = identical(ref$check, fast1$check) && identical(ref$check, fastN$check)
    )
    if (name %in% ceiling_cases) {
      ceil <- machine_ceiling(file, design, fast_proposals, start, fast1$per_proposal)
      ceilings[[length(ceilings) + 1]] <- data.frame(
        data = name, design = design, alone_ms = 1e3 * fast1$per_proposal,
        together_median_ms = ceil[["together_median_ms"]],
        together_slowest_ms = ceil[["together_slowest_ms"]], ceiling = ceil[["ceiling"]],
        parallel_eff = efficiency, share_of_ceiling = efficiency / ceil[["ceiling"]])
    }
  }
}
# Three significant figures, as the README quotes them.
rounded <- function(x) {
  numeric <- vapply(x, is.numeric, TRUE)
  x[numeric] <- lapply(x[numeric], function(v) signif(v, 3))
  x
}
report <- rounded(do.call(rbind, rows))
cat(sprintf("\nthreads: 1 and %d (all); times in milliseconds; speedups against the straightforward evaluator\n\n",
            all_threads))
print(report, row.names = FALSE)
load_note <- sprintf(paste("Load average %.2f before the run and %.2f after it (1-minute figures);",
                             "times of the fast evaluator are medians of 3 runs, on one thread",
                             "and on all in turns. Timed chains continue from the state reached",
                             "after %d proposals from the default start."),
                     load_before, load_average(), warm_proposals)
cat("\n", load_note, "\n", sep = "")
markdown_table <- function(x) {
  c(paste("|", paste(names(x), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(x)), collapse = " | "), "|"),
    apply(x, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
}
lines <- c(sprintf("Benchmark, %s, %d threads", format(Sys.time()), all_threads), "", load_note, "",
           markdown_table(report))
if (length(ceilings) > 0) {
  ceiling_table <- rounded(do.call(rbind, ceilings))
  cat(sprintf("\nwhat the machine allows: %d one-thread chains at once, per proposal\n\n",
              all_threads))
  print(ceiling_table, row.names = FALSE)
  lines <- c(lines, "", sprintf(paste(
    "What the machine allows: %d one-thread chains, each in a process of its own, timed at",
    "once from the same state. `ceiling` is the mean of their speeds relative to one",
    "alone (its median above), which bounds parallel efficiency on this machine;",
    "`share_of_ceiling` is the measured efficiency over it."), all_threads), "",
    markdown_table(ceiling_table))
}
writeLines(lines, file.path(results_dir, paste0(format(Sys.Date()), "-bench.md")))
if (!all(report$identical)) {
  cat("\nthe evaluators' runs differ\n")
  quit(status = 1)
}
