# When a fit stops extending its chains: the target that fit_island() and
# update() run to, and the size of the first block of extension.

#' Convergence target of a fit
#'
#' By default [fit_island()] runs the burn-in and the first `samples` draws
#' and then extends its chains until every parameter has an R-hat of at most
#' `rhat` and bulk and tail effective sample sizes of at least `ess` (as
#' computed by [posterior::rhat()], [posterior::ess_bulk()] and
#' [posterior::ess_tail()] over all chains), or until one of the budgets is
#' spent.
#'
#' Each extension adds the iterations that the growth of the diagnostics
#' predicts are still needed: the ESS grows about linearly with the
#' iterations and R-hat - 1 shrinks about as their inverse, so chains whose
#' kept draws span `n` iterations with a smallest ESS of `e` and a worst
#' R-hat of `r` are extended to `n * max(ess / e, (r - 1) / (rhat - 1)) *
#' 1.1`, at least a tenth more and at most to `2 * n` (early estimates of
#' R-hat are noisy, and a check costs little). An extension runs in a few
#' pieces, so
#' that progress and the time left are reported, and a piece that would end
#' after `max_seconds` at the pace of the last one is not started.
#'
#' Memory stays bounded: a chain stores at most `max_draws` draws (or the
#' `samples` asked for, if more). When a chain would store more, it keeps
#' every second stored draw and records later draws at twice the thin. The
#' iterations that record a draw make no proposal, so the kept draws stay
#' evenly spaced; the fit's `settings$thin` is the spacing of its stored
#' draws.
#'
#' @param rhat Largest R-hat accepted.
#' @param ess Smallest bulk and tail effective sample size accepted.
#' @param max_seconds Time budget of the extension, in seconds: no round of
#'   extension starts that would end after it, at the pace of the last one.
#' @param max_iterations Budget of iterations per chain, burn-in included.
#' @param max_draws Most draws stored per chain, an even number.
#' @return An object of class `"tarnwick_target"`, for the `target` argument
#'   of [fit_island()] and [update()][update.tarnwick_fit].
#' @examples
#' fit_target()
#' # At most ten minutes of extension.
#' fit_target(max_seconds = 600)
#' @export
fit_target <- function(rhat = 1.01, ess = 400, max_seconds = Inf,
                       max_iterations = 1e6, max_draws = 1000) {
  positive <- function(x, arg) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0) {
      stop_arg("`", arg, "` must be a single positive number.")
    }
    as.numeric(x)
  }
  rhat <- positive(rhat, "rhat")
  if (rhat < 1) stop_arg("`rhat` must be at least 1.")
  max_draws <- check_count(max_draws, "max_draws", lower = 2)
  if (max_draws %% 2L != 0L) stop_arg("`max_draws` must be even.")
  structure(list(rhat = rhat, ess = positive(ess, "ess"),
                 max_seconds = positive(max_seconds, "max_seconds"),
                 max_iterations = positive(max_iterations, "max_iterations"),
                 max_draws = max_draws),
            class = "tarnwick_target")
}

#' @export
print.tarnwick_target <- function(x, ...) {
  # An unlimited budget is left unsaid ("or Inf seconds" reads as a fault).
  budgets <- c(if (is.finite(x$max_seconds)) paste(format(x$max_seconds), "seconds"),
               if (is.finite(x$max_iterations)) {
                 paste(format(x$max_iterations), "iterations per chain")
               })
  cat("Run until every R-hat <= ", format(x$rhat), " and every bulk and ",
      "tail ESS >= ", format(x$ess),
      if (length(budgets)) paste0(",\nor ", paste(budgets, collapse = " or "),
                                  if (length(budgets) > 1L) " are" else " is",
                                  " spent"),
      "; at most ", x$max_draws, " draws kept per chain\n", sep = "")
  invisible(x)
}

# A target as fit_target() makes it. A target built by hand (a list with the
# class) would otherwise run with a budget of -5 iterations or keep no
# draws; it is checked by fit_target() itself.
check_target <- function(target) {
  if (is.null(target)) return(NULL)
  if (!inherits(target, "tarnwick_target") || !is.list(target)) {
    stop_arg("`target` must be NULL or come from fit_target().")
  }
  fields <- names(formals(fit_target))
  if (!setequal(names(target), fields)) {
    stop_arg("`target` must be NULL or come from fit_target(): it must have ",
             "exactly the elements ", paste0("`", fields, "`", collapse = ", "),
             ".")
  }
  do.call(fit_target, unclass(target)[fields])
}

# The draws the first round of extension adds to each chain.
round_draws <- function(samples) {
  max(1L, as.integer(ceiling(samples / 2)))
}
