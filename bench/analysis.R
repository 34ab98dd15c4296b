# What a real analysis costs: the default fit_island() of the bundled data,
# on 4 threads and on all cores, with its wall time, the worst R-hat, the
# smallest bulk and tail ESS, the peak memory of the session and the size of
# the fit. Two data sets: all of the bundled CGF data (40 loci, 3 sources)
# and the bundled 7-locus MLST set (1,200 isolates, 5 sources). Run by
# `make bench-analysis`; writes bench/results/DATE-analysis.md.
#
# Environment variables make a quick trial possible:
#   ANALYSIS_DATA         data sets, "alberta,mlst" (the default)
#   ANALYSIS_SUBSAMPLE    isolates drawn from each group (default: all)
#   ANALYSIS_THREADS      thread counts to run, e.g. "4,all" (the default)
#   ANALYSIS_MAX_SECONDS  time budget of the extension (default: none)
#   ANALYSIS_OUTPUT       file written (default bench/results/DATE-analysis.md)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}
listed <- function(name, default) strsplit(setting(name, default), ",", fixed = TRUE)[[1]]
data_sets <- listed("ANALYSIS_DATA", "alberta,mlst")
subsample <- setting("ANALYSIS_SUBSAMPLE", NA)
threads <- listed("ANALYSIS_THREADS", "4,all")
max_seconds <- as.numeric(setting("ANALYSIS_MAX_SECONDS", Inf))
output <- setting("ANALYSIS_OUTPUT", file.path("bench", "results", paste0(format(Sys.Date()), "-analysis.md")))
cores <- parallelly::availableCores()

source("bench/bundled-data.R")
read_data <- function(name) read_bundled(name, subsample)

# Peak resident memory of this process since the last reset, in MiB.
reset_peak <- function() {
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
peak_mib <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

load_average <- function() sub(" .*", "", readLines("/proc/loadavg"))

# The fewest iterations per chain at which the rule holds, read off the kept
# draws: the rule checked on their prefixes (a grid of 40), so that the stop
# can be set against the need. The rule on a prefix is noisy, so this is the
# first prefix that meets it.
rule_met_at <- function(fit) {
  n <- nrow(fit$chains[[1L]]$evolution) - 1L
  for (m in unique(ceiling(seq(n / 40, n, length.out = 40)))) {
    chains <- lapply(fit$chains, function(chain) {
      list(evolution = chain$evolution[seq_len(m + 1L), , drop = FALSE],
           state = list(iteration = NA))
    })
    if (tarnwick:::convergence_status(chains, fit$sources, fit_target())$reached) {
      return(fit$chains[[1L]]$evolution[m + 1L, "iteration"])
    }
  }
  NA_real_
}

future::plan(future::sequential)
cases <- expand.grid(threads = threads, data = data_sets, stringsAsFactors = FALSE)
runs <- lapply(seq_len(nrow(cases)), function(i) {
  t <- cases$threads[i]
  isolates <- read_data(cases$data[i])
  n <- if (identical(t, "all")) cores else as.integer(t)
  gc()
  reset_peak()
  load_before <- load_average()
  started <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    fit_island(isolates, seed = 1, threads = n,
               target = fit_target(max_seconds = max_seconds), verbose = TRUE),
    tarnwick_convergence_warning = function(w) {
      message("Not converged: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  seconds <- proc.time()[["elapsed"]] - started
  c <- fit$convergence
  counts <- isolates$counts
  data.frame(
    data = sprintf("%s (%s isolates; %s cases, %s)", cases$data[i],
                   format(nrow(isolates$table)), counts[1L],
                   paste(isolates$sources, counts[-1L], collapse = ", ")),
    threads = n, wall = seconds / 60,
    load = sprintf("%s, %s", load_before, load_average()), stopped = c$reason,
    iterations = c$iterations, need = rule_met_at(fit), draws = fit$settings$samples,
    thin = fit$settings$thin,
    rhat = sprintf("%.4f (%s)", c$rhat, c$rhat_variable),
    ess = sprintf("%.0f bulk (%s), %.0f tail (%s)", c$ess_bulk,
                  c$ess_bulk_variable, c$ess_tail, c$ess_tail_variable),
    peak = peak_mib(),
    size = as.numeric(utils::object.size(fit)) / 2^20,
    saved = length(serialize(fit, NULL)) / 2^20,
    stringsAsFactors = FALSE
  )
})
runs <- do.call(rbind, runs)

defaults <- formals(fit_island)
lines <- c(
  "# What a default analysis of the bundled data costs",
  "",
  sprintf("Run %s on %s (%d cores available), R %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          Sys.info()[["nodename"]], cores, getRversion()),
  sprintf("Fit: `fit_island()` defaults (%s chains, %s draws after a burn-in of %s x %s iterations,",
          defaults$chains, defaults$samples, defaults$burnin, defaults$thin),
  "then extended until every R-hat <= 1.01 and every bulk and tail ESS >= 400), seed 1,",
  sprintf("`plan(sequential)`%s%s.", if (is.finite(max_seconds)) sprintf(", extension budget %g s", max_seconds) else "",
          if (is.na(subsample)) "" else sprintf("; data subsampled to %s isolates per group", subsample)),
  "Load: the 1-minute load average before and after each run.",
  "",
  "| data | threads | wall (s) | load before, after | stopped by | iterations per chain | rule first met on the kept draws at | stop / need | draws kept | thin | worst R-hat | smallest ESS | peak memory (MiB) | fit in memory (MiB) | fit saved (MiB) |",
  "|---|---:|---:|---|---|---:|---:|---:|---:|---:|---|---|---:|---:|---:|",
  sprintf("| %s | %d | %.1f | %s | %s | %d | %.0f | %.2f | %d | %d | %s | %s | %.0f | %.1f | %.1f |",
          runs$data, runs$threads, 60 * runs$wall, runs$load, runs$stopped, runs$iterations,
          runs$need, runs$iterations / runs$need, runs$draws, runs$thin, runs$rhat, runs$ess,
          runs$peak, runs$size, runs$saved)
)
dir.create(dirname(output), recursive = TRUE, showWarnings = FALSE)
writeLines(lines, output)
writeLines(lines)
