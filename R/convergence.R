# When the numbers of a fit can be trusted. One rule, used by the fit, its
# extension and every function that reports from a fit: every parameter has
# an R-hat of at most 1.01 and bulk and tail effective sample sizes of at
# least 400, over all chains (posterior's definitions).
convergence_rule <- list(rhat = 1.01, ess = 400)

# R-hat and bulk and tail ESS of every model parameter over the stored
# draws of the chains. A parameter whose draws are all equal (a share that
# the design fixes) has nothing to diagnose and is left out.
chain_diagnostics <- function(chains) {
  variables <- setdiff(colnames(chains[[1L]]$evolution), c("iteration", "loglik"))
  # The draws all chains have, should some have been cut shorter.
  n <- min(vapply(chains, function(chain) NROW(chain$evolution), integer(1))) - 1L
  rows <- lapply(variables, function(v) {
    draws <- vapply(chains, function(chain) chain$evolution[1L + seq_len(n), v],
                    numeric(n))
    dim(draws) <- c(n, length(chains))
    if (n > 0L && all(draws == draws[1L])) return(NULL)
    # posterior warns about short chains itself; the verdict here says more.
    values <- suppressWarnings(c(posterior::rhat(draws), posterior::ess_bulk(draws),
                                 posterior::ess_tail(draws)))
    if (n < 1L) values[] <- NA_real_
    data.frame(variable = v, rhat = values[1L], ess_bulk = values[2L],
               ess_tail = values[3L], stringsAsFactors = FALSE)
  })
  do.call(rbind, c(list(data.frame(variable = character(0), rhat = numeric(0),
                                   ess_bulk = numeric(0), ess_tail = numeric(0),
                                   stringsAsFactors = FALSE)), rows))
}

# Whether the chains meet `target` (a list with `rhat` and `ess`), with the
# worst R-hat and the smallest ESS and their parameters. A diagnostic that
# cannot be computed (too few draws) counts as not met.
convergence_status <- function(chains, sources, target = convergence_rule) {
  d <- chain_diagnostics(chains)
  extreme <- function(column, largest) {
    x <- d[[column]]
    if (length(x) == 0L) return(list(value = NA_real_, variable = NA_character_))
    k <- if (anyNA(x)) which(is.na(x))[1L] else if (largest) which.max(x) else which.min(x)
    list(value = x[k], variable = d$variable[k])
  }
  rhat <- extreme("rhat", TRUE)
  bulk <- extreme("ess_bulk", FALSE)
  tail <- extreme("ess_tail", FALSE)
  meets <- function(x, ok) length(x$value) == 0L || is.na(x$variable) ||
    (!is.na(x$value) && ok(x$value))
  list(
    reached = meets(rhat, function(v) v <= target$rhat) &&
      meets(bulk, function(v) v >= target$ess) &&
      meets(tail, function(v) v >= target$ess),
    rhat = rhat$value, rhat_variable = rhat$variable,
    ess_bulk = bulk$value, ess_bulk_variable = bulk$variable,
    ess_tail = tail$value, ess_tail_variable = tail$variable,
    iterations = chains[[1L]]$state$iteration
  )
}

# What breaks the rule, in words: the worst R-hat and the smallest bulk and
# tail ESS that miss it, each with its parameter.
unconverged_parts <- function(status) {
  rule <- convergence_rule
  describe <- function(label, value, variable, bad, limit) {
    if (is.na(variable)) return(NULL)
    if (is.na(value)) {
      return(sprintf("%s of %s is not available (too few draws)", label, variable))
    }
    if (!bad(value)) return(NULL)
    sprintf("%s of %s is %s (%s)", label, variable,
            trimws(formatC(value, digits = if (label == "R-hat") 3 else 0, format = "f")),
            limit)
  }
  c(
    describe("R-hat", status$rhat, status$rhat_variable,
             function(v) v > rule$rhat, "above 1.01"),
    describe("bulk ESS", status$ess_bulk, status$ess_bulk_variable,
             function(v) v < rule$ess, "below 400"),
    describe("tail ESS", status$ess_tail, status$ess_tail_variable,
             function(v) v < rule$ess, "below 400")
  )
}

# The verdict on a fit's convergence as one line of text, for print() and
# summary(), which say it instead of warning again.
convergence_verdict <- function(status) {
  if (status$reached) {
    return("Converged: every R-hat <= 1.01, every bulk and tail ESS >= 400")
  }
  paste0("Not converged: ", paste(unconverged_parts(status), collapse = "; "),
         ". Do not rely on this fit; continue its chains with update().")
}

# Warns, with a warning of class "tarnwick_convergence_warning", when the
# chains of a fit break the rule; returns the status invisibly. A fit warns
# once, when it (or its update) ends, and each attribution of it warns.
warn_unconverged <- function(fit) {
  status <- convergence_status(fit$chains, fit$sources)
  if (status$reached) return(invisible(status))
  warning(structure(
    class = c("tarnwick_convergence_warning", "warning", "condition"),
    list(message = paste0("The chains have not converged: ",
                          paste(unconverged_parts(status), collapse = "; "),
                          ". Do not rely on this fit; continue its chains ",
                          "with update()."),
         call = NULL, status = status)
  ))
  invisible(status)
}
