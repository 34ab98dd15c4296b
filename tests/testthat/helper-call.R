# Calls of the registered routines, as R code of the package makes them.
call_log_lik <- function(humans, lik, log_odds) {
  .Call("_tarnwick_log_lik", humans, lik, log_odds, PACKAGE = "tarnwick")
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
