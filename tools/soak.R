# Soak: one R session makes many failing calls and many short runs, some of
# them interrupted, and its memory must not grow.
#
#   Rscript tools/soak.R LIB [FAILING] [RUNS] [TOLERANCE_MB]
#
# After a warm-up, the resident memory (VmRSS) is taken; at the end, after
# the same number of collections, it must be within TOLERANCE_MB of the
# start. Before each reading the C allocator hands back the freed memory it
# keeps for reuse (malloc_trim, through a two-line function compiled here),
# so that what is measured is memory still held; the untrimmed figures are
# printed too. Every failing call must end in an R error with a message, every
# interrupted run must stop on its interrupt, and a fixed seeded run must
# give the same result before and after everything.
#
# The session runs with one malloc arena (MALLOC_ARENA_MAX=1; the script
# starts itself again so if it is not set). Chains run on threads of their
# own, and each new thread's allocations go to an arena of its own, whose
# freed pieces stay scattered: with many arenas the trimmed resident memory
# moved by -25 to +64 MB from one soak to the next without growing with
# their length, which hides a leak of a few MB. In one arena what is freed
# is handed back, and a leak shows.
args <- commandArgs(trailingOnly = TRUE)
if (Sys.getenv("MALLOC_ARENA_MAX") == "") {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(args)),
                    env = "MALLOC_ARENA_MAX=1")
  quit(save = "no", status = status)
}
lib <- if (length(args) >= 1) args[[1]] else ".lib"
n_failing <- if (length(args) >= 2) as.integer(args[[2]]) else 1000L
n_runs <- if (length(args) >= 3) as.integer(args[[3]]) else 200L
tolerance <- if (length(args) >= 4) as.numeric(args[[4]]) else 5
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
trim <- tryCatch({
  Rcpp::cppFunction("int trim() { return malloc_trim(0); }", includes = "#include <malloc.h>",
                    cacheDir = file.path(tempdir(), "soak-trim"))
  trim
}, error = function(e) {
  cat("soak: no compiler for malloc_trim; memory is read untrimmed\n")
  function() 0L
})
settle <- function() for (k in 1:3) invisible(gc(full = TRUE))
heap_mb <- function() sum(gc()[, 2])

island_call <- function(table, ..., samples = 3L, burnin = 1L, thin = 2L) {
  ng <- max(table[, ncol(table)])
  defaults <- list(1, c(1, 1), c(1, 1), diag(1, ng), diag(1, ng))
  given <- list(...)
  defaults[seq_along(given)] <- given
  utils::capture.output(result <- do.call(.Call, c(list("_tarnwick_island", table), defaults,
                                                   list(samples, burnin, thin, PACKAGE = "tarnwick"))))
  result
}

table <- matrix(c(1L, 1L, 1L, 1L, 1L, 1L, 1L, 1L, 2L, 1L, 2L, 1L, 2L, 1L, 2L, 2L,
                  3L, 2L, 2L, 2L, 3L, 2L, 2L, 2L, 4L, 3L, 1L, 2L, 1L, 1L, 1L, 0L,
                  5L, 4L, 2L, 0L), ncol = 4, byrow = TRUE)
data <- data.frame(
  host = rep(c("Human", "Cattle", "Chicken"), each = 6),
  a = c(1, 2, 1, 3, 2, 1, 1, 1, 2, 1, 1, 2, 3, 3, 2, 3, 3, 1),
  b = c(1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 1, 1, 2, 2, 2, 1, 2, 2)
)
fit <- fit_island(data, source = "host", human = "Human", loci = c("a", "b"), chains = 1,
                  samples = 5, burnin = 1, thin = 2, seed = 1, target = NULL)
humans <- cbind(c(1, 2), c(2, 1))
lik <- list(c(0, -1), diag(0.5, 2))

reference <- function() {
  set.seed(3)
  island_call(table)
}
expected <- reference()

with_entry <- function(row, col, value) {
  t <- table
  t[row, col] <- value
  t
}
# Calls that must fail, from the native routines and from the R interface.
failing <- list(
  function() island_call(with_entry(1, 2, NA)),
  function() island_call(with_entry(1, 1, .Machine$integer.max)),
  function() island_call(with_entry(1, 2, .Machine$integer.max - 1L)),
  function() island_call(with_entry(2, 1, -3L)),
  function() island_call(table, 0),
  function() island_call(table, 1, c(1, NaN)),
  function() island_call(table, 1, c(1, 1), c(1, 1), diag(3)),
  function() island_call(table, samples = -1L),
  function() island_call(table, samples = 1e9L, thin = 3L),
  function() island_call(table[, 1:2]),
  function() island_call(matrix("1", 3, 4)),
  function() .Call("_tarnwick_log_lik", cbind(c(0, 1), 1), lik, 0, PACKAGE = "tarnwick"),
  function() .Call("_tarnwick_log_lik", humans, list(), 0, PACKAGE = "tarnwick"),
  function() .Call("_tarnwick_log_lik", humans, list(c(0, 0), "x"), 0, PACKAGE = "tarnwick"),
  function() .Call("_tarnwick_log_lik", c(1, 1), lik, 0, PACKAGE = "tarnwick"),
  function() island_isolates(data, source = "host", human = "Pig", loci = c("a", "b")),
  function() island_isolates(data[0, ], source = "host", human = "Human", loci = "a"),
  function() fit_island(data, source = "host", human = "Human", loci = c("a", "b"), thin = 1),
  function() fit_island(data, source = "host", human = "Human", loci = c("a", "b"),
                        mutation = matrix(1, 5, 1)),
  function() island_priors(mutation = c(1, -1)),
  function() attribute_cases(fit, prior = -1),
  function() attribute_cases(unclass(fit)),
  function() self_attribution(data, source = "host", human = "Human", loci = "a", holdout = 2)
)

# Short runs: native runs, fits and attributions.
runs <- list(
  function() island_call(table, samples = 4L),
  function() .Call("_tarnwick_log_lik", humans, lik, 0.2, PACKAGE = "tarnwick"),
  function() fit_island(data, source = "host", human = "Human", loci = c("a", "b"), chains = 1,
                        samples = 4, burnin = 1, thin = 2, seed = 2, target = NULL),
  function() attribute_cases(fit, burnin = 20, draws = 2, seed = 1)
)

# A run that only an interrupt ends, interrupted after `after` seconds: a
# native run, or every other time a fit that records many draws.
interrupted_run <- function(k, after = 0.5) {
  system(sprintf("(sleep %.2f; kill -INT %d)", after, Sys.getpid()), wait = FALSE)
  tryCatch({
    if (k %% 2L == 0L) {
      island_call(table, samples = 1L, burnin = 0L, thin = 1e9L)
    } else {
      fit_island(data, source = "host", human = "Human", loci = c("a", "b"), chains = 1,
                 samples = 1e6, burnin = 0, thin = 2, seed = 3)
    }
    "finished"
  }, interrupt = function(i) "interrupted")
}

tally <- new.env()
tally$errors <- 0L
tally$silent <- 0L
tally$not_failing <- 0L
tally$runs <- 0L
tally$interrupted <- 0L
tally$not_interrupted <- 0L

fail_once <- function(k) {
  f <- failing[[(k - 1L) %% length(failing) + 1L]]
  outcome <- tryCatch({
    suppressWarnings(utils::capture.output(f()))
    "returned"
  }, error = function(e) {
    text <- conditionMessage(e)
    if (length(text) == 1 && nzchar(trimws(text)) && !grepl("unknown reason", text)) "error" else "silent"
  })
  if (outcome == "error") tally$errors <- tally$errors + 1L
  if (outcome == "silent") tally$silent <- tally$silent + 1L
  if (outcome == "returned") tally$not_failing <- tally$not_failing + 1L
}

run_once <- function(k, interrupt_every) {
  if (k %% interrupt_every == 0L) {
    outcome <- interrupted_run(k %/% interrupt_every)
    if (outcome == "interrupted") tally$interrupted <- tally$interrupted + 1L else
      tally$not_interrupted <- tally$not_interrupted + 1L
  } else {
    utils::capture.output(runs[[(k - 1L) %% length(runs) + 1L]]())
    tally$runs <- tally$runs + 1L
  }
}

# Failing calls and runs interleaved: one run after every few failures.
soak <- function(n_fail, n_run, interrupt_every = 10L) {
  per_run <- max(1L, n_fail %/% max(1L, n_run))
  k_fail <- 0L
  for (k in seq_len(n_run)) {
    for (j in seq_len(per_run)) if (k_fail < n_fail) {
      k_fail <- k_fail + 1L
      fail_once(k_fail)
    }
    run_once(k, interrupt_every)
  }
  while (k_fail < n_fail) {
    k_fail <- k_fail + 1L
    fail_once(k_fail)
  }
}

started <- Sys.time()
soak(100L, 20L, interrupt_every = 10L)
for (name in ls(tally)) assign(name, 0L, envir = tally)
settle()
raw_start <- rss_mb()
trim()
rss_start <- rss_mb()
heap_start <- heap_mb()
soak(n_failing, n_runs, interrupt_every = 10L)
settle()
raw_end <- rss_mb()
trim()
rss_end <- rss_mb()
heap_end <- heap_mb()
same <- identical(reference(), expected)

cat(sprintf("soak: %d failing calls (%d R errors with a message, %d without, %d that did not fail)\n",
            n_failing, tally$errors, tally$silent, tally$not_failing))
cat(sprintf("soak: %d runs (%d completed, %d interrupted, %d not stopped by their interrupt)\n",
            n_runs, tally$runs, tally$interrupted, tally$not_interrupted))
cat(sprintf("soak: resident memory %.1f MB after warm-up, %.1f MB at the end (%+.1f MB); R heap %.1f -> %.1f MB\n",
            rss_start, rss_end, rss_end - rss_start, heap_start, heap_end))
cat(sprintf("soak: before handing freed memory back: %.1f MB -> %.1f MB (%+.1f MB)\n",
            raw_start, raw_end, raw_end - raw_start))
cat(sprintf("soak: seeded reference run %s; %.0f s\n", if (same) "unchanged" else "CHANGED",
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
ok <- tally$errors == n_failing && tally$interrupted == n_runs %/% 10L &&
  tally$not_interrupted == 0L && abs(rss_end - rss_start) <= tolerance && same
cat(if (ok) "soak: PASSED\n" else "soak: FAILED\n")
quit(status = if (ok) 0 else 1)
