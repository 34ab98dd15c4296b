#' Posterior draws of an island model fit
#'
#' Converts the recorded states of the chains into the draws formats of
#' \pkg{posterior} (and of \pkg{coda}), one variable per model parameter:
#' `migration[A<-B]`, the share of source B among the ancestors of the
#' isolates of source A; `mutation[A]`, the probability that a locus of a
#' source A isolate carries a new allele; `recombination[A]`, the
#' probability that an allele that is not new comes from the allele pool
#' rather than from the ancestor; and `loglik`, the log-likelihood of the
#' source isolates. The starting state of each chain is not a draw and is
#' left out.
#'
#' @param x A fit from [fit_island()].
#' @param ... Not used.
#' @return A `draws_array` (`as_draws()`, `as_draws_array()`), a `draws_df`
#'   (`as_draws_df()`) or a `coda::mcmc.list` (`as.mcmc.list()`).
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1)
#' draws <- posterior::as_draws_df(fit)
#' posterior::summarise_draws(draws)
#' @name as_draws.tarnwick_fit
#' @importFrom posterior as_draws as_draws_array as_draws_df
#' @export
as_draws.tarnwick_fit <- function(x, ...) {
  fit_draws_array(x)
}

#' @rdname as_draws.tarnwick_fit
#' @export
as_draws_array.tarnwick_fit <- function(x, ...) {
  fit_draws_array(x)
}

#' @rdname as_draws.tarnwick_fit
#' @export
as_draws_df.tarnwick_fit <- function(x, ...) {
  posterior::as_draws_df(fit_draws_array(x))
}

#' @rdname as_draws.tarnwick_fit
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tarnwick_fit <- function(x, ...) {
  thin <- x$settings$thin
  coda::mcmc.list(lapply(x$chains, function(chain) {
    trace <- chain$evolution[-1L, , drop = FALSE]
    coda::mcmc(trace[, -1L, drop = FALSE], start = trace[1L, "iteration"],
               thin = thin)
  }))
}

# Iterations x chains x variables, without the starting state.
fit_draws_array <- function(x) {
  variables <- setdiff(colnames(x$chains[[1L]]$evolution), "iteration")
  draws <- array(NA_real_,
                 dim = c(x$settings$samples, length(x$chains),
                         length(variables)),
                 dimnames = list(iteration = NULL, chain = NULL,
                                 variable = variables))
  for (k in seq_along(x$chains)) {
    draws[, k, ] <- x$chains[[k]]$evolution[-1L, variables, drop = FALSE]
  }
  posterior::as_draws_array(draws)
}

#' Summarise an island model fit
#'
#' Posterior median, a central credible interval, R-hat and the bulk and
#' tail effective sample sizes of every model parameter, computed with
#' \pkg{posterior} over all chains. Each row is one parameter of one source:
#' `migration` (the share of source `from` among the ancestors of the
#' isolates of `source`), `mutation` and `recombination` (see
#' [as_draws.tarnwick_fit()]). R-hat well above 1.01, or effective sample
#' sizes of a few hundred or less, call for longer chains.
#'
#' @param object A fit from [fit_island()].
#' @param probs Lower and upper probability of the credible interval.
#' @param ... Not used.
#' @return A data frame of class `"tarnwick_fit_summary"` with the columns
#'   `variable`, `parameter`, `source`, `from` (`NA` but for migration),
#'   `median`, the two quantiles (named like `q2.5` and `q97.5`), `rhat`,
#'   `ess_bulk` and `ess_tail`.
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1)
#' summary(fit)
#' @export
summary.tarnwick_fit <- function(object, probs = c(0.025, 0.975), ...) {
  if (!is.numeric(probs) || length(probs) != 2L || anyNA(probs) ||
      any(probs < 0 | probs > 1) || probs[1] >= probs[2]) {
    stop_arg("`probs` must be two increasing probabilities.")
  }
  warn_unconverged(object)
  draws <- fit_draws_array(object)
  parameters <- setdiff(posterior::variables(draws), "loglik")
  draws <- posterior::subset_draws(draws, variable = parameters)
  interval <- function(x) posterior::quantile2(x, probs = probs)
  summ <- posterior::summarise_draws(
    draws, median = stats::median, interval, rhat = posterior::rhat,
    ess_bulk = posterior::ess_bulk, ess_tail = posterior::ess_tail
  )
  # Plain numeric columns, without the tibble's display classes.
  summ <- as.data.frame(lapply(summ, function(column) {
    attributes(column) <- NULL
    column
  }), check.names = FALSE, stringsAsFactors = FALSE)
  parts <- parse_variables(summ$variable)
  result <- data.frame(variable = summ$variable, parts, summ[, -1L],
                       check.names = FALSE, stringsAsFactors = FALSE)
  rownames(result) <- NULL
  structure(result,
            class = c("tarnwick_fit_summary", "data.frame"),
            chains = length(object$chains),
            samples = object$settings$samples)
}

#' @export
print.tarnwick_fit_summary <- function(x, digits = 3, ...) {
  cat("Posterior of the island model parameters (", attr(x, "chains"),
      " chains x ", attr(x, "samples"), " draws)\n", sep = "")
  shown <- as.data.frame(unclass(x), check.names = FALSE,
                         stringsAsFactors = FALSE)
  shown$parameter <- NULL
  shown$source <- NULL
  shown$from <- NULL
  # Each number to `digits` significant digits on its own, since the
  # parameters of one column can differ by orders of magnitude.
  quantities <- setdiff(names(shown), c("variable", "rhat", "ess_bulk",
                                        "ess_tail"))
  shown[quantities] <- lapply(shown[quantities], formatC, digits = digits,
                              format = "g")
  shown$rhat <- formatC(shown$rhat, digits = 3, format = "f")
  shown[c("ess_bulk", "ess_tail")] <- lapply(shown[c("ess_bulk", "ess_tail")],
                                             formatC, digits = 0, format = "f")
  print(shown, row.names = FALSE, right = TRUE, ...)
  invisible(x)
}

# Splits variable names such as "migration[Cattle<-Water]" into parameter,
# source and ancestor source.
parse_variables <- function(variable) {
  parameter <- sub("\\[.*$", "", variable)
  inside <- sub("^[^[]*\\[(.*)\\]$", "\\1", variable)
  inside[parameter == variable] <- NA_character_
  migration <- parameter == "migration"
  pair <- strsplit(inside[migration], "<-", fixed = TRUE)
  source <- inside
  from <- rep(NA_character_, length(variable))
  source[migration] <- vapply(pair, `[`, character(1), 1L)
  from[migration] <- vapply(pair, `[`, character(1), 2L)
  data.frame(parameter = parameter, source = source, from = from,
             stringsAsFactors = FALSE)
}

#' @export
print.tarnwick_fit <- function(x, ...) {
  warn_unconverged(x)
  s <- x$settings
  counts <- x$isolates$counts
  cat("Island model fit: ", s$chains, " chains x ", s$samples,
      " draws (burn-in ", s$burnin * s$burnin_thin, " iterations, then one draw ",
      "every ", s$thin, "; seed ", x$seed, ")\n", sep = "")
  cat("Data: ", counts[1L], " human cases (", quote_labels(x$human_label),
      "), ", length(x$isolates$loci), " loci; sources ",
      paste(x$sources, counts[-1L], collapse = ", "), "\n", sep = "")

  accept <- Reduce(`+`, lapply(x$chains, `[[`, "accept"))
  rate <- accept[, "accepted"] / rowSums(accept)
  cat("Acceptance rate per move:\n")
  shown <- ifelse(is.nan(rate), "-", formatC(rate, format = "f", digits = 3))
  cat(paste0("  ", format(move_names), "  ", shown, collapse = "\n"), "\n",
      sep = "")

  rhat <- worst_rhat(x)
  if (is.na(rhat$value)) {
    cat("Worst R-hat: not available\n")
  } else {
    cat("Worst R-hat: ", format(round(rhat$value, 3), nsmall = 3), " (",
        rhat$variable, ")\n", sep = "")
  }
  seconds <- vapply(x$chains, `[[`, numeric(1), "seconds")
  cat("Run time per chain: ", formatC(mean(seconds), format = "f", digits = 1),
      " s on average\n", sep = "")
  invisible(x)
}

# The largest R-hat over the model parameters, with its variable.
worst_rhat <- function(x) {
  draws <- fit_draws_array(x)
  parameters <- setdiff(posterior::variables(draws), "loglik")
  rhat <- vapply(parameters, function(v) {
    posterior::rhat(posterior::extract_variable_matrix(draws, v))
  }, numeric(1))
  if (all(is.na(rhat))) return(list(value = NA_real_, variable = NA_character_))
  k <- which.max(rhat)
  list(value = unname(rhat[k]), variable = parameters[k])
}

#' Trace plots of an island model fit
#'
#' One panel per variable, with the recorded draws of each chain in its own
#' colour against the iteration, to judge mixing by eye.
#'
#' @param x A fit from [fit_island()].
#' @param variables Variables to show: full names such as
#'   `"mutation[Cattle]"` or parameter names such as `"migration"` for all
#'   of its entries. By default every parameter and `loglik`.
#' @param ... Further graphical arguments for [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1)
#' plot(fit, variables = c("mutation", "loglik"))
#' @export
plot.tarnwick_fit <- function(x, variables = NULL, ...) {
  available <- setdiff(colnames(x$chains[[1L]]$evolution), "iteration")
  if (is.null(variables)) {
    chosen <- available
  } else {
    if (!is.character(variables) || anyNA(variables)) {
      stop_arg("`variables` must name variables or parameters of the fit.")
    }
    base <- sub("\\[.*$", "", available)
    chosen <- available[available %in% variables | base %in% variables]
    unknown <- setdiff(variables, c(available, base))
    if (length(unknown)) {
      stop_arg("`variables` names no variable of the fit: ",
               show_some(quote_labels(unknown)), "; the parameters are ",
               paste(unique(base), collapse = ", "), ".")
    }
  }
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(chosen)),
                       mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
  on.exit(graphics::par(old), add = TRUE)
  colours <- grDevices::hcl.colors(max(2L, length(x$chains)), "Dark 3")
  iteration <- x$chains[[1L]]$evolution[-1L, "iteration"]
  for (variable in chosen) {
    values <- vapply(x$chains, function(chain) {
      chain$evolution[-1L, variable]
    }, numeric(length(iteration)))
    dim(values) <- c(length(iteration), length(x$chains))
    graphics::matplot(iteration, values, type = "l", lty = 1,
                      col = colours, main = variable, xlab = "iteration",
                      ylab = "", ...)
  }
  invisible(x)
}
