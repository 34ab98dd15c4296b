# Running one fuzz case: the call itself under a time limit, the outcome
# classified, and a check that the session is still sound afterwards.
# Sourced by the child processes and by the replay of a saved case.

# The functions a case can name. Native routines are called exactly as the
# package's R code calls them; everything else is looked up at run time, so
# that functions added to the package later are reachable too.
fuzz_target <- function(name) {
  switch(name,
    native_island = function(...) .Call("_tarnwick_island", ..., PACKAGE = "tarnwick"),
    native_chain = function(...) .Call("_tarnwick_island_chain", ..., PACKAGE = "tarnwick"),
    native_log_lik = function(...) .Call("_tarnwick_log_lik", ..., PACKAGE = "tarnwick"),
    {
      parts <- strsplit(name, "::", fixed = TRUE)[[1]]
      if (length(parts) == 2L) getExportedValue(parts[[1]], parts[[2]]) else
        match.fun(name)
    })
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Text of a condition's message, or NA when it has none that can be shown.
condition_text <- function(cond) {
  text <- tryCatch(conditionMessage(cond), error = function(e) NA_character_)
  if (!is.character(text) || length(text) != 1L || is.na(text)) return(NA_character_)
  text
}

# An error or warning "without a message": nothing a user could act on.
uninformative <- function(text) {
  is.na(text) || !nzchar(trimws(text)) || grepl("unknown reason", text, fixed = TRUE)
}

peak_reset <- function() {
  invisible(tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE))
}

# Peak resident memory of this process since the last reset, in MB.
peak_mb <- function() {
  status <- tryCatch(readLines("/proc/self/status"), error = function(e) character())
  line <- grep("^VmHWM:", status, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# A small fixed run of both routines; a session whose results for it change
# has been corrupted by an earlier call.
reference_run <- function() {
  table <- matrix(c(1L, 1L, 1L, 1L, 2L, 1L, 2L, 1L, 3L, 2L, 2L, 2L, 3L, 2L, 2L, 2L,
                    4L, 3L, 1L, 2L, 1L, 1L, 1L, 0L, 5L, 4L, 2L, 0L), ncol = 4, byrow = TRUE)
  old_seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(old_seed)) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  } else assign(".Random.seed", old_seed, envir = globalenv()))
  set.seed(7, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  old_warn <- options(warn = 0)
  on.exit(options(old_warn), add = TRUE)
  utils::capture.output(
    run <- .Call("_tarnwick_island", table, 1, c(1, 1), c(1, 1), diag(2), diag(2),
                 3L, 1L, 2L, PACKAGE = "tarnwick"))
  humans <- cbind(c(1, 2, 1), c(2, 1, 3))
  lik <- list(c(0, -1), matrix(c(0.2, 0.5, 0.8, 0.5), 2))
  list(run = run, runif = stats::runif(2),
       log_lik = .Call("_tarnwick_log_lik", humans, lik, 0.3, PACKAGE = "tarnwick"))
}

# Schedules SIGINT to this process after `after` seconds. Returns a file
# that exists once the signal has been sent: on a loaded machine the shell
# that sends it may start late, and its signal must not hit a later call.
send_interrupt <- function(after) {
  sent <- tempfile("interrupt-sent-")
  system(sprintf("(sleep %.3f; kill -INT %d; touch %s) >/dev/null 2>&1", after, Sys.getpid(),
                 shQuote(sent)), wait = FALSE)
  sent
}

# Waits, taking the interrupt, until the scheduled one has been sent and
# R has serviced it (it may still be pending after a routine that holds
# interrupts off returned).
await_interrupt <- function(sent, most = 60) {
  waited <- 0
  tryCatch({
    while (!file.exists(sent) && waited < most) {
      Sys.sleep(0.01)
      waited <- waited + 0.01
    }
    Sys.sleep(0.05)
  }, interrupt = function(i) NULL)
  unlink(sent)
}

# Runs one case. Returns list(status, message, seconds, peak), peak being the
# most memory (MB) the call held beyond what the process held before it. Statuses:
#   ok        returned a value (warnings, if any, all had messages)
#   error     raised an R error with a message
#   timeout   stopped by the time limit (or by the interrupt the case asked for)
#   silent    an error or warning without a message (a fault)
run_case <- function(case, limit) {
  fun <- fuzz_target(case$target)
  opts <- case$options
  if (is.null(opts)) opts <- list()
  if (length(opts)) {
    old <- options(opts)
    on.exit(options(old), add = TRUE)
  }
  interrupt_at <- case$interrupt
  sent <- NULL
  if (!is.null(interrupt_at) && !is.na(interrupt_at)) sent <- send_interrupt(interrupt_at)
  started <- proc.time()[["elapsed"]]
  peak_reset()
  before <- peak_mb()
  # A scheduled interrupt that has not arrived yet must not hit the next call.
  ended <- function(outcome) {
    force(outcome)
    outcome$seconds <- proc.time()[["elapsed"]] - started
    if (!is.null(sent)) await_interrupt(sent)
    outcome
  }
  interrupted <- function(i) ended(list(status = "timeout", message = "interrupted"))
  # The interrupt handler is outside the error handler, so that it also
  # takes an interrupt that R services only while the error handler runs (a
  # routine that holds interrupts off and then fails leaves one pending):
  # the call was interrupted. call_case() lifts the time limit on its way out.
  outcome <- tryCatch(ended(tryCatch(
    call_case(fun, case$args, limit, muffle = !identical(opts$warn, 2)),
    error = error_outcome)), interrupt = interrupted)
  # Memory the call itself took on top of what the process already held.
  outcome$peak <- peak_mb() - before
  outcome
}

# The call itself, under the time limit. Warnings are collected (unless
# they are to become errors); one without a message is a fault.
call_case <- function(fun, args, limit, muffle) {
  warnings <- character()
  silent_warning <- FALSE
  setTimeLimit(elapsed = limit, transient = FALSE)
  on.exit(setTimeLimit(), add = TRUE)
  body <- function() do.call(fun, args, quote = TRUE)
  if (muffle) {
    withCallingHandlers(body(), warning = function(w) {
      text <- condition_text(w)
      if (uninformative(text)) silent_warning <<- TRUE
      warnings <<- c(warnings, text)
      invokeRestart("muffleWarning")
    })
  } else {
    body()
  }
  setTimeLimit()
  if (silent_warning) return(list(status = "silent", message = "warning without a message"))
  list(status = "ok", message = if (length(warnings)) paste("warning:", warnings[[1]]) else "")
}

error_outcome <- function(e) {
  text <- condition_text(e)
  if (!is.na(text) && grepl("reached (elapsed|CPU) time limit", text)) {
    list(status = "timeout", message = text)
  } else if (uninformative(text)) {
    list(status = "silent", message = paste("error without a message:", deparse1(class(e))))
  } else {
    list(status = "error", message = text)
  }
}
