# What a real analysis costs: the default fit_island() of all of the bundled
# example data, on 2 threads and on all cores, with its wall time, the worst
# R-hat, the smallest bulk and tail ESS, the peak memory of the session and
# the size of the fit. Run by `make bench-analysis`; writes
# bench/results/DATE-analysis.md.
#
# Environment variables make a quick trial possible:
#   ANALYSIS_SUBSAMPLE    isolates drawn from each group (default: all)
#   ANALYSIS_THREADS      thread counts to run, e.g. "2,all" (the default)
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
subsample <- setting("ANALYSIS_SUBSAMPLE", NA)
threads <- strsplit(setting("ANALYSIS_THREADS", "2,all"), ",", fixed = TRUE)[[1]]
max_seconds <- as.numeric(setting("ANALYSIS_MAX_SECONDS", Inf))
output <- setting("ANALYSIS_OUTPUT", file.path("bench", "results", paste0(format(Sys.Date()), "-analysis.md")))
cores <- parallelly::availableCores()

cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
if (!is.na(subsample)) {
  set.seed(20240601)
  rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source), function(r) {
    r[sample.int(length(r), min(length(r), as.integer(subsample)))]
  })))
  cgf <- cgf[rows, ]
}
isolates <- island_isolates(cgf, source = "source", human = "Human",
                            loci = grep("^cj", names(cgf), value = TRUE),
                            drop_missing = TRUE)

# Peak resident memory of this process since the last reset, in MiB.
reset_peak <- function() {
  try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
}
peak_mib <- function() {
  status <- readLines("/proc/self/status")
  kb <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
  kb / 1024
}

future::plan(future::sequential)
runs <- lapply(threads, function(t) {
  n <- if (identical(t, "all")) cores else as.integer(t)
  gc()
  reset_peak()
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
  data.frame(
    threads = n, wall = seconds / 60, stopped = c$reason,
    iterations = c$iterations, draws = fit$settings$samples,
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

counts <- isolates$counts
lines <- c(
  "# What a default analysis of the bundled data costs",
  "",
  sprintf("Run %s on %s (%d cores available), R %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          Sys.info()[["nodename"]], cores, getRversion()),
  sprintf("Data: %s isolates after `drop_missing = TRUE` (%s human cases; %s)%s.",
          format(nrow(isolates$table)), counts[1L],
          paste(isolates$sources, counts[-1L], collapse = ", "),
          if (is.na(subsample)) "" else sprintf(", a subsample of %s per group", subsample)),
  "Fit: `fit_island()` defaults (4 chains, 500 draws after a burn-in of 100 x 100 iterations,",
  "then extended until every R-hat <= 1.01 and every bulk and tail ESS >= 400), seed 1,",
  sprintf("`plan(sequential)`%s.", if (is.finite(max_seconds)) sprintf(", extension budget %g s", max_seconds) else ""),
  "",
  "| threads | wall (min) | stopped by | iterations per chain | draws kept | thin | worst R-hat | smallest ESS | peak memory (MiB) | fit in memory (MiB) | fit saved (MiB) |",
  "|---:|---:|---|---:|---:|---:|---|---|---:|---:|---:|",
  sprintf("| %d | %.1f | %s | %d | %d | %d | %s | %s | %.0f | %.1f | %.1f |",
          runs$threads, runs$wall, runs$stopped, runs$iterations, runs$draws,
          runs$thin, runs$rhat, runs$ess, runs$peak, runs$size, runs$saved)
)
dir.create(dirname(output), recursive = TRUE, showWarnings = FALSE)
writeLines(lines, output)
writeLines(lines)
