# One chain's parallel efficiency on all threads, for the two cases that
# the target names, in minutes rather than the half hour of bench.R:
#   Rscript bench/efficiency.R <library>
# Per case: one thread and all threads in turns (medians of 3, each run in
# a process of its own), what the machine allows (all threads' worth of
# one-thread chains at once), and one thread timed while every other core
# spins, which tells a host that slows busy cores from code that shares
# badly. Writes bench/results/DATE-efficiency.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
source("bench/datasets.R")
source("bench/proposal-timing.R")
all_threads <- parallel::detectCores()
data_dir <- Sys.getenv("TARNWICK_DATA", "../shared/data")
profiles <- read_profiles(file.path(data_dir, "pubmlst_campylobacter_profiles.tsv"))
datasets <- list(a_example = example_table(), b_mlst3000 = mlst_table(profiles, 3000))

# One thread while the other cores each run a loop that touches no memory.
beside_spinners <- function(file, design, proposals, start) {
  spinners <- lapply(seq_len(all_threads - 1L), function(k) {
    parallel::mcparallel({
      deadline <- proc.time()[["elapsed"]] + 120
      x <- 0
      while (proc.time()[["elapsed"]] < deadline) for (i in 1:1e5) x <- x + i
      NULL
    })
  })
  on.exit({
    tools::pskill(vapply(spinners, function(p) p$pid, 0L))
    parallel::mccollect(spinners, wait = FALSE)
  })
  Sys.sleep(1)
  measure("fast", file, design, 1, proposals, 1, start)$per_proposal
}

rows <- list()
for (name in names(datasets)) {
  file <- tempfile(fileext = ".rds")
  saveRDS(datasets[[name]], file)
  proposals <- if (name == "a_example") 2000 else 4000
  for (design in c("per_source", "shared")) {
    cat(sprintf("%s, %s ...\n", name, design))
    start <- tempfile(fileext = ".rds")
    saveRDS(warm_state(datasets[[name]], design, warm_proposals), start)
    load_before <- load_average()
    fast <- measure_fast(file, design, proposals, 1, start)
    one <- fast$one$per_proposal
    all <- fast$all$per_proposal
    ceil <- machine_ceiling(file, design, proposals, start, one)
    spun <- beside_spinners(file, design, proposals, start)
    rows[[length(rows) + 1L]] <- data.frame(
      data = name, design = design, one_ms = 1e3 * one, all_ms = 1e3 * all,
      parallel_eff = one / all / all_threads, ceiling = ceil[["ceiling"]],
      share_of_ceiling = one / all / all_threads / ceil[["ceiling"]],
      one_beside_busy_ms = 1e3 * spun, eff_against_busy_one = spun / all / all_threads,
      load = sprintf("%.2f, %.2f", load_before, load_average()))
  }
}
report <- do.call(rbind, rows)
numeric <- vapply(report, is.numeric, TRUE)
report[numeric] <- lapply(report[numeric], function(v) signif(v, 3))
print(report, row.names = FALSE)
lines <- c(sprintf("# One chain's parallel efficiency, %s, %d threads", format(Sys.time()), all_threads), "",
           paste("Per proposal; one thread and all threads in turns, medians of 3; `ceiling` as in",
                 "`make bench`; `one_beside_busy_ms`: one thread while every other core spins;",
                 "`load`: 1-minute load average before and after the case."), "",
           paste("|", paste(names(report), collapse = " | "), "|"),
           paste("|", paste(rep("---", ncol(report)), collapse = " | "), "|"),
           apply(report, 1, function(r) paste("|", paste(trimws(r), collapse = " | "), "|")))
output <- file.path("bench", "results", paste0(format(Sys.Date()), "-efficiency.md"))
writeLines(lines, output)
