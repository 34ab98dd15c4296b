# How well the chains of one fit share the cores under the sequential plan:
# the pace of four chains side by side (one process, all cores), against
# the pace of each chain alone on one thread and against the chains run one
# after another, each on its share of the cores (how the sequential plan
# ran them before). A pace is the time per iteration measured as the
# difference of two burn-ins, so that the set-up cancels. The use of the
# cores is the four one-thread paces over (cores x the pace of the four
# together): 1 when every core works as a one-thread chain does. Run by
# `make bench-chains`; writes bench/results/DATE-chains.md.
#
# Every row runs the adaptive sampler, as a fit does by default, its steps
# adapting over the whole run (a fit's burn-in), from the chains' default
# start: the rows differ only in how the chains share the threads. The
# rows are measured in turns, CHAINS_REPS times, and each figure is the
# median of its turns, so that a change in the machine's load falls on
# all of them.
#
# Environment variables:
#   CHAINS_ITERATIONS  iterations of the longer burn-in (default 2500; the
#                      shorter one is a fifth of it)
#   CHAINS_REPS        turns of every measurement (default 3)
#   CHAINS_OUTPUT      file written (default bench/results/DATE-chains.md)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) value else default
}
long <- as.integer(setting("CHAINS_ITERATIONS", "2500"))
short <- long %/% 5L
reps <- as.integer(setting("CHAINS_REPS", "3"))
output <- setting("CHAINS_OUTPUT", file.path("bench", "results", paste0(format(Sys.Date()), "-chains.md")))
cores <- as.integer(parallelly::availableCores())
chains <- 4L
load_before <- readLines("/proc/loadavg")

cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
isolates <- suppressMessages(island_isolates(cgf, source = "source", human = "Human",
                                             loci = grep("^cj", names(cgf), value = TRUE),
                                             drop_missing = TRUE))
table <- unname(isolates$table)
ng <- length(isolates$sources)
priors <- island_priors()
design <- diag(1, ng)
seeds <- tarnwick:::chain_seeds(1, chains)

# The adaptive sampler of a run of n iterations, all of them burn-in, as
# fit_island() gives it to the chain routines (sampler_native()).
adaptive <- function(n) list(adapt_until = as.integer(n))

# Seconds per iteration of `run(iterations)`, from two burn-ins.
pace <- function(run) {
  seconds <- function(n) system.time(utils::capture.output(run(n)))[["elapsed"]]
  (seconds(long) - seconds(short)) / (long - short)
}
alone <- function(k, threads) {
  pace(function(n) {
    assign(".Random.seed", seeds[[k]], envir = globalenv())
    tarnwick:::native_chain(table, priors$migration, priors$mutation, priors$recombination,
                            design, design, 0L, as.integer(n), 1L, NULL,
                            as.integer(threads), "fast", adaptive(n))
  })
}
together <- function(threads) {
  pace(function(n) {
    tarnwick:::native_chains(table, priors$migration, priors$mutation, priors$recombination,
                             design, design, 0L, as.integer(n), 1L,
                             rep(list(NULL), chains), seeds, as.integer(threads), "fast",
                             adaptive(n))
  })
}
# The whole fit through the R layer (burn-in in blocks of 10 iterations;
# its adaptive sampler adapts over the whole burn-in, as above).
fit_pace <- function(threads) {
  future::plan(future::sequential)
  pace(function(n) {
    suppressWarnings(fit_island(isolates, chains = chains, samples = 1, burnin = n %/% 10L,
                                thin = 10, seed = 1, threads = threads, target = NULL))
  })
}

share <- max(1L, cores %/% chains)
turns <- lapply(seq_len(reps), function(r) {
  list(one_thread = vapply(seq_len(chains), alone, 0, threads = 1L),
       one_after_another = sum(vapply(seq_len(chains), alone, 0, threads = share)),
       side_by_side = together(cores),
       side_by_side_4 = together(4L),
       fit_all = fit_pace(NULL),
       load = sub(" .*", "", readLines("/proc/loadavg")))
})
median_of <- function(name) {
  values <- lapply(turns, `[[`, name)
  if (length(values[[1]]) > 1) return(apply(do.call(rbind, values), 2, stats::median))
  stats::median(unlist(values))
}
one_thread <- median_of("one_thread")
one_after_another <- median_of("one_after_another")
side_by_side <- median_of("side_by_side")
side_by_side_4 <- median_of("side_by_side_4")
fit_all <- median_of("fit_all")
load_after <- readLines("/proc/loadavg")

use <- function(p, n = cores) sum(one_thread) / (n * p)
ms <- function(x) sprintf("%.2f", 1000 * x)
lines <- c(
  "# Four chains sharing the cores",
  "",
  sprintf("Run %s on %s (%d cores available), R %s; load average before %s, after %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), Sys.info()[["nodename"]],
          cores, getRversion(), sub(" .*", "", load_before), sub(" .*", "", load_after)),
  sprintf("Data: all of the bundled example data (%s isolates after `drop_missing = TRUE`, %d sources, 40 loci).",
          format(nrow(table)), ng),
  sprintf(paste("Chains: %d from seed 1, the fast evaluator, the adaptive sampler in every row; a pace is",
                "the difference of burn-ins of %d and %d iterations, the median of %d turns",
                "(1-minute load average after each turn: %s)."),
          chains, long, short, reps, paste(vapply(turns, `[[`, "", "load"), collapse = ", ")),
  "",
  sprintf("One-thread pace of each chain alone: %s ms (sum %s ms).",
          paste(ms(one_thread), collapse = ", "), ms(sum(one_thread))),
  "",
  "| how the 4 chains run | threads | ms per iteration of all 4 | use of those threads |",
  "|---|---:|---:|---:|",
  sprintf("| one after another, each on its share (before) | %d each | %s | %.0f%% |",
          share, ms(one_after_another), 100 * use(one_after_another)),
  sprintf("| side by side, native routine | %d | %s | %.0f%% |", cores, ms(side_by_side),
          100 * use(side_by_side)),
  sprintf("| side by side, `fit_island(threads = NULL)`, sequential plan | %d | %s | %.0f%% |",
          cores, ms(fit_all), 100 * use(fit_all)),
  sprintf("| side by side, native routine | 4 | %s | %.0f%% |", ms(side_by_side_4),
          100 * use(side_by_side_4, 4L)),
  "",
  "Use = the sum of the four one-thread paces over (threads x the pace of the four).",
  "Side by side, the chains' rounds share one pool of workers, so the use on all cores",
  "is bounded by the parallel efficiency of the four rounds together rather than by that",
  "of one chain on a quarter of the cores."
)
dir.create(dirname(output), recursive = TRUE, showWarnings = FALSE)
writeLines(lines, output)
writeLines(lines)
