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
  n <- fit_draws_per_chain(x)
  coda::mcmc.list(lapply(x$chains, function(chain) {
    trace <- chain$evolution[1L + seq_len(n), , drop = FALSE]
    # The spacing of the recorded iterations, which a fit may thin further
    # after it was run.
    spacing <- if (n > 1L) trace[2L, "iteration"] - trace[1L, "iteration"] else 1
    coda::mcmc(trace[, -1L, drop = FALSE], start = trace[1L, "iteration"],
               thin = spacing)
  }))
}

#' @rdname as_draws.tarnwick_fit
#' @param row.names,optional Passed on to [as.data.frame()].
#' @return `as.data.frame()`: a data frame with one row per draw and chain:
#'   `chain`, `iteration` (of the sampler), `draw` (within the chain), and
#'   one column per variable.
#' @export
as.data.frame.tarnwick_fit <- function(x, row.names = NULL, optional = FALSE,
                                       ...) {
  n <- fit_draws_per_chain(x)
  out <- do.call(rbind, lapply(seq_along(x$chains), function(k) {
    trace <- x$chains[[k]]$evolution[1L + seq_len(n), , drop = FALSE]
    data.frame(chain = k, iteration = trace[, "iteration"], draw = seq_len(n),
               trace[, -1L, drop = FALSE], check.names = FALSE)
  }))
  rownames(out) <- NULL
  out
}

# Recorded draws per chain, read from the chains themselves (chains may be
# extended or thinned after the run, so the run's settings do not tell).
# Chains of different lengths are cut to the shortest, keeping iterations
# that line up across chains, as R-hat needs.
fit_draws_per_chain <- function(x) {
  n <- vapply(x$chains, function(chain) nrow(chain$evolution) - 1L, integer(1))
  if (length(n) == 0L || min(n) < 1L) {
    stop_arg("`x` has a chain without recorded draws.")
  }
  min(n)
}

# Iterations x chains x variables, without the starting state.
fit_draws_array <- function(x) {
  variables <- setdiff(colnames(x$chains[[1L]]$evolution), "iteration")
  n <- fit_draws_per_chain(x)
  draws <- array(NA_real_,
                 dim = c(n, length(x$chains), length(variables)),
                 dimnames = list(iteration = NULL, chain = NULL,
                                 variable = variables))
  for (k in seq_along(x$chains)) {
    draws[, k, ] <- x$chains[[k]]$evolution[1L + seq_len(n), variables,
                                            drop = FALSE]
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
#'   `ess_bulk` and `ess_tail`. A fit of the adaptive sampler gives it the
#'   attribute `"sampler"`: the iteration its steps froze at
#'   (`adapt_until`) and `steps`, a matrix of the standard deviation of the
#'   log-normal step of every raw parameter (rows) in every chain
#'   (columns), which the print method shows as ranges per block.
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
            samples = posterior::niterations(draws),
            sampler = adapted_steps(object))
}

# The adaptive sampler's steps of a fit: when they froze, and the standard
# deviation of every raw parameter's step in every chain. NULL for the
# fixed sampler.
adapted_steps <- function(fit) {
  sampler <- fit$settings$sampler
  if (is.null(sampler)) return(NULL)
  steps <- exp(vapply(fit$chains, function(chain) chain$state$log_step,
                      numeric(length(fit$chains[[1L]]$state$log_step))))
  steps <- matrix(steps, ncol = length(fit$chains))
  s <- fit$sources
  ng <- length(s)
  coef_names <- function(block, p) {
    paste0(block, "_coef[", rep(seq_len(p), 2L), ",",
           rep(c("new", "pool"), each = p), "]")
  }
  dimnames(steps) <- list(
    c(paste0("migration_raw[", rep(s, each = ng), "<-", rep(s, times = ng), "]"),
      coef_names("mutation", ncol(fit$settings$mutation)),
      coef_names("recombination", ncol(fit$settings$recombination))),
    paste0("chain", seq_along(fit$chains)))
  list(name = sampler$name, adapt_until = sampler$adapt_until, steps = steps)
}

# One line per block of raw parameters: the range of their adapted steps.
format_adapted_steps <- function(sampler) {
  block <- sub("_.*$", "", rownames(sampler$steps))
  ranges <- vapply(unique(block), function(b) {
    r <- range(sampler$steps[block == b, ])
    sprintf("%s %s to %s", b, formatC(r[1L], digits = 3, format = "g"),
            formatC(r[2L], digits = 3, format = "g"))
  }, character(1))
  c(sprintf(paste("Adaptive sampler: steps tuned over the first %d iterations",
                  "(the burn-in), then frozen;"), sampler$adapt_until),
    paste0("  log-normal step sd per raw parameter: ", paste(ranges, collapse = "; ")))
}

#' @rdname summary.tarnwick_fit
#' @param x A summary from `summary()`.
#' @param digits Significant digits of the medians and quantiles.
#' @export
print.tarnwick_fit_summary <- function(x, digits = 3, ...) {
  if (!is.null(attr(x, "chains"))) {
    cat("Posterior of the island model parameters (", attr(x, "chains"),
        " chains x ", attr(x, "samples"), " draws)\n", sep = "")
  }
  if (!is.null(attr(x, "sampler"))) {
    writeLines(format_adapted_steps(attr(x, "sampler")))
  }
  shown <- plain_data_frame(x, c("chains", "samples", "sampler"))
  # The columns that name the parameter again are left out when the
  # variable names it already.
  if ("variable" %in% names(shown)) {
    shown <- shown[setdiff(names(shown), c("parameter", "source", "from"))]
  }
  # Each number to `digits` significant digits on its own, since the
  # parameters of one column can differ by orders of magnitude.
  numeric <- names(shown)[vapply(shown, is.numeric, logical(1))]
  fixed <- c(rhat = 3, ess_bulk = 0, ess_tail = 0)
  for (column in numeric) {
    shown[[column]] <- if (column %in% names(fixed)) {
      formatC(shown[[column]], digits = fixed[[column]], format = "f")
    } else {
      formatC(shown[[column]], digits = digits, format = "g")
    }
  }
  print(shown, row.names = FALSE, right = TRUE, ...)
  invisible(x)
}

# Rows and columns of a summary keep the chain and draw counts its print
# method shows, so that head(), subset() and `[` give summaries that print
# in full.
#' @export
`[.tarnwick_fit_summary` <- function(x, ...) {
  keep_summary_attributes(NextMethod(), x, c("chains", "samples", "sampler"))
}

#' @rdname summary.tarnwick_fit
#' @param row.names,optional Passed on to [as.data.frame()].
#' @export
as.data.frame.tarnwick_fit_summary <- function(x, row.names = NULL,
                                               optional = FALSE, ...) {
  plain_data_frame(x, c("chains", "samples", "sampler"))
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
  cat("Island model fit: ", length(x$chains), " chains x ",
      fit_draws_per_chain(x), " draws (burn-in ", s$burnin * s$burnin_thin,
      " iterations, then one draw every ", s$thin, "; seed ", x$seed, ")\n",
      sep = "")
  cat("Data: ", counts[1L], " human cases (", quote_labels(x$human_label),
      "), ", length(x$isolates$loci), " loci; sources ",
      paste(x$sources, counts[-1L], collapse = ", "), "\n", sep = "")

  accept <- Reduce(`+`, lapply(x$chains, `[[`, "accept"))
  rate <- accept[, "accepted"] / rowSums(accept)
  cat("Acceptance rate per move:\n")
  shown <- ifelse(is.nan(rate), "-", formatC(rate, format = "f", digits = 3))
  cat(paste0("  ", format(move_names()), "  ", shown, collapse = "\n"), "\n",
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

#' Trace and density plots of an island model fit
#'
#' Trace plots show the recorded draws of each chain against the iteration,
#' one panel per variable, to judge mixing by eye: well-mixed chains overlap
#' and wander over the same range without trends. Density plots show each
#' chain's posterior density of every variable; chains that agree have
#' densities that lie on top of each other. With \pkg{bayesplot} installed
#' its `mcmc_trace()` and `mcmc_dens_overlay()` draw them; otherwise plain
#' \pkg{ggplot2} does.
#'
#' @param x A fit from [fit_island()].
#' @param variables Variables to show: full names such as
#'   `"mutation[Cattle]"` or parameter names such as `"migration"` for all
#'   of its entries. By default every parameter and `loglik`.
#' @param type `"trace"` or `"density"`.
#' @param ... Unused.
#' @return A `ggplot` object, drawn when printed.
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
#' plot(fit, variables = "recombination", type = "density")
#' @export
plot.tarnwick_fit <- function(x, variables = NULL, type = c("trace", "density"),
                              ...) {
  type <- match.arg(type)
  chosen <- fit_plot_variables(x, variables)
  if (requireNamespace("bayesplot", quietly = TRUE)) {
    draws <- posterior::subset_draws(fit_draws_array(x), variable = chosen)
    # bayesplot reads a plain iterations x chains x variables array.
    draws <- unclass(draws)
    if (type == "trace") {
      return(bayesplot::mcmc_trace(draws))
    }
    return(bayesplot::mcmc_dens_overlay(draws))
  }
  fit_plot_ggplot(x, chosen, type)
}

# The variables a plot shows, from full names or parameter names.
fit_plot_variables <- function(x, variables) {
  available <- setdiff(colnames(x$chains[[1L]]$evolution), "iteration")
  if (is.null(variables)) return(available)
  if (!is.character(variables) || anyNA(variables)) {
    stop_arg("`variables` must name variables or parameters of the fit.")
  }
  base <- sub("\\[.*$", "", available)
  unknown <- setdiff(variables, c(available, base))
  if (length(unknown)) {
    stop_arg("`variables` names no variable of the fit: ",
             show_some(quote_labels(unknown)), "; the parameters are ",
             paste(unique(base), collapse = ", "), ".")
  }
  available[available %in% variables | base %in% variables]
}

# Trace or density plots drawn with ggplot2 alone.
fit_plot_ggplot <- function(x, variables, type) {
  draws <- as.data.frame(x)
  long <- data.frame(
    chain = factor(rep(draws$chain, length(variables))),
    iteration = rep(draws$iteration, length(variables)),
    variable = factor(rep(variables, each = nrow(draws)), levels = variables),
    value = unlist(draws[variables], use.names = FALSE))
  plot <- if (type == "trace") {
    ggplot2::ggplot(long, ggplot2::aes(x = .data$iteration, y = .data$value,
                                       colour = .data$chain)) +
      ggplot2::geom_line()
  } else {
    ggplot2::ggplot(long, ggplot2::aes(x = .data$value,
                                       colour = .data$chain)) +
      ggplot2::geom_density()
  }
  plot +
    ggplot2::facet_wrap(ggplot2::vars(.data$variable), scales = "free") +
    ggplot2::labs(x = if (type == "trace") "iteration" else NULL,
                  y = NULL, colour = "chain") +
    ggplot2::theme_bw()
}
