# Calls of the registered routines, as R code of the package makes them.
call_log_lik <- function(humans, lik, log_odds) {
  tarnwick:::native_log_lik(humans, lik, log_odds)
}

# The condition raised by an expression (error or warning), for inspecting
# its class and fields.
condition_of <- function(expr) {
  tryCatch({ expr; NULL }, condition = function(c) c)
}

# Value of an expression together with the messages of all its warnings.
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

# One attribution run through the registered routine, with one design column
# per group unless given, console lines captured.
call_island <- function(isolates, migration_prior = 1, mutation_prior = c(1, 1),
                        recombination_prior = c(1, 1), mutation_design = NULL,
                        recombination_design = NULL, samples = 2L, burnin = 1L,
                        thin = 2L) {
  groups <- if (is.matrix(isolates) && ncol(isolates) > 0) suppressWarnings(as.integer(isolates[, ncol(isolates)])) else 0L
  ng <- min(5L, max(0L, groups, na.rm = TRUE))
  if (is.null(mutation_design)) mutation_design <- diag(1, ng)
  if (is.null(recombination_design)) recombination_design <- diag(1, ng)
  tarnwick:::native_island(isolates, migration_prior, mutation_prior,
                           recombination_prior, mutation_design,
                           recombination_design, samples, burnin, thin)
}

# A chain run through the R layer's routine: from `start` (NULL for a fresh
# chain), on `threads` threads, scored by the named evaluator.
call_chain <- function(table, samples, burnin, thin, start = NULL, threads = 1L,
                       ng = 3L, evaluator = "fast", mutation_design = diag(1, ng),
                       sampler = NULL) {
  quietly(tarnwick:::native_chain(table, 1, c(1, 1), c(1, 1), mutation_design,
                                  diag(1, ng), as.integer(samples),
                                  as.integer(burnin), as.integer(thin), start,
                                  as.integer(threads), evaluator, sampler))
}
