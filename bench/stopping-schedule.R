# How far past the need candidate extension schedules stop, replayed on long
# fits instead of rerun: a seeded chain is the same however it is extended
# (update() of a fit is identical to one longer fit), so the schedule only
# decides at which prefix of one long chain the run ends. For each data set
# and seed it makes one fit of `draws` kept draws (no extension), then walks
# each schedule over the prefixes: check at 200 draws, extend by what the
# schedule asks, check again, ... The need is the first prefix, on a grid of
# `step` draws, at which the rule holds.
#   Rscript bench/stopping-schedule.R <library> [data=mlst,alberta] [seeds=1:5]
#     [draws=1500] [threads=15]
# Output: a table per data set and schedule, and the median and worst
# stop / need over the seeds.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^", name, "="), "", hit[[1L]]) else default
}
.libPaths(c(normalizePath(args[[1L]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
data_sets <- strsplit(opt("data", "mlst,alberta"), ",")[[1L]]
seeds <- eval(parse(text = opt("seeds", "1:5")))
draws <- as.integer(opt("draws", "1500"))
threads <- as.integer(opt("threads", parallel::detectCores()))
step <- 5L
first_check <- 200L
thin <- 100L
burnin <- 100L * thin
rule <- fit_target()

source("bench/bundled-data.R")

prefix_status <- function(fit, m) {
  chains <- lapply(fit$chains, function(chain) {
    list(evolution = chain$evolution[seq_len(m + 1L), , drop = FALSE],
         state = list(iteration = burnin + m * thin))
  })
  tarnwick:::convergence_status(chains, fit$sources, rule)
}

# Schedules: function(status, kept iterations) -> iterations to add. The
# package's own, and variants of its margin and of its smallest step.
predicted <- function(status, kept, margin_ess, margin_rhat, least, most = 1) {
  if (anyNA(c(status$ess_bulk, status$ess_tail, status$rhat))) return(0.5 * kept)
  ess <- max(min(status$ess_bulk, status$ess_tail), 1)
  factor <- max(1, margin_ess * rule$ess / ess,
                margin_rhat * (status$rhat - 1) / (rule$rhat - 1))
  max(min(kept * factor - kept, most * kept), least * kept, 1)
}
schedules <- list(
  package = function(status, kept) {
    tarnwick:::needed_iterations(status, rule, kept, first_check * thin)
  },
  margin_1.1 = function(status, kept) predicted(status, kept, 1.1, 1.1, 0.1),
  margin_1.0 = function(status, kept) predicted(status, kept, 1.0, 1.0, 0.1),
  ess_1.2_rhat_1.0 = function(status, kept) predicted(status, kept, 1.2, 1.0, 0.1),
  ess_1.1_rhat_1.0_least_0.05 = function(status, kept) predicted(status, kept, 1.1, 1.0, 0.05),
  margin_1.0_least_0.05 = function(status, kept) predicted(status, kept, 1.0, 1.0, 0.05),
  margin_1.1_most_0.5 = function(status, kept) predicted(status, kept, 1.1, 1.1, 0.1, 0.5),
  margin_1.0_most_0.5 = function(status, kept) predicted(status, kept, 1.0, 1.0, 0.1, 0.5),
  margin_1.1_most_0.5_least_0.05 = function(status, kept) predicted(status, kept, 1.1, 1.1, 0.05, 0.5)
)

walk <- function(fit, schedule, cache) {
  m <- first_check
  checks <- 0L
  repeat {
    checks <- checks + 1L
    status <- cache(m)
    if (status$reached) return(c(stop = m, checks = checks))
    extra <- schedule(status, m * thin)
    m <- m + max(1L, ceiling(extra / thin))
    if (m > draws) return(c(stop = NA, checks = checks))
  }
}

rows <- list()
for (name in data_sets) {
  isolates <- read_bundled(name)
  for (seed in seeds) {
    began <- proc.time()[["elapsed"]]
    fit <- fit_island(isolates, seed = seed, samples = draws, threads = threads,
                      target = NULL)
    seconds <- proc.time()[["elapsed"]] - began
    memo <- new.env()
    cache <- function(m) {
      key <- as.character(m)
      if (is.null(memo[[key]])) memo[[key]] <- prefix_status(fit, m)
      memo[[key]]
    }
    grid <- seq(step, draws, by = step)
    need <- NA_integer_
    for (m in grid) if (cache(m)$reached) { need <- m; break }
    for (s in names(schedules)) {
      w <- walk(fit, schedules[[s]], cache)
      rows[[length(rows) + 1L]] <- data.frame(
        data = name, seed = seed, schedule = s,
        need = burnin + need * thin, stop = burnin + w[["stop"]] * thin,
        checks = w[["checks"]], ratio = (burnin + w[["stop"]] * thin) / (burnin + need * thin),
        fit_seconds = seconds)
    }
    message(sprintf("%s seed %d: fit %.0f s, need %s", name, seed, seconds,
                    format(burnin + need * thin)))
  }
}
rows <- do.call(rbind, rows)
print(rows, row.names = FALSE)
cat("\n")
summary_rows <- aggregate(ratio ~ data + schedule, rows, function(x) {
  c(median = stats::median(x), worst = max(x))
})
print(summary_rows)
