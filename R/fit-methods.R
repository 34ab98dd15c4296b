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
            sampler = adapted_steps(object),
            # Said in the printed summary; the fit warned when it ended.
            convergence = convergence_status(object$chains, object$sources))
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

# The attributes a summary keeps through subsetting (the verdict on the
# whole fit is not one of them) and drops as a plain data frame.
summary_attributes <- c("chains", "samples", "sampler")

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
  shown <- plain_data_frame(x, c(summary_attributes, "convergence"))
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
  # The verdict on the whole fit, which a subset of its rows does not carry.
  if (!is.null(attr(x, "convergence"))) {
    writeLines(strwrap(convergence_verdict(attr(x, "convergence")), exdent = 2))
  }
  invisible(x)
}

# Rows and columns of a summary keep the chain and draw counts its print
# method shows, so that head(), subset() and `[` give summaries that print
# in full.
#' @export
`[.tarnwick_fit_summary` <- function(x, ...) {
  subset <- keep_summary_attributes(NextMethod(), x, summary_attributes)
  if (is.data.frame(subset)) attr(subset, "convergence") <- NULL
  subset
}

#' @rdname summary.tarnwick_fit
#' @param row.names,optional Passed on to [as.data.frame()].
#' @export
as.data.frame.tarnwick_fit_summary <- function(x, row.names = NULL,
                                               optional = FALSE, ...) {
  plain_data_frame(x, c(summary_attributes, "convergence"))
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
  # Said here rather than warned again: the fit warned when it ended.
  writeLines(strwrap(convergence_verdict(convergence_status(x$chains, x$sources)),
                     exdent = 2))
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

#' Diagnostic plots of an island model fit
#'
#' Plots to judge by eye whether the chains of a fit agree and have explored
#' the posterior. All are drawn with \pkg{ggplot2} in one style, the chains
#' in colours that stay apart on any background.
#'
#' * `"trace"`: the recorded draws of each chain against the iteration of
#'   the sampler, one panel per variable. Chains that have mixed overlap and
#'   wander over the same range without trends.
#' * `"density"`: each chain's posterior density of every variable; chains
#'   that agree have densities that lie on top of each other.
#' * `"rank"`: rank plots. The draws of all chains are ranked together and
#'   the ranks of each chain counted in bins; chains that sample the same
#'   distribution have flat, overlapping histograms near the dashed line,
#'   while a chain stuck high or low shows as a slope. They read better than
#'   trace plots for long chains.
#' * `"convergence"`: R-hat and the bulk and tail effective sample sizes
#'   (the worst over the model parameters) computed from the draws up to each
#'   point of the run, against the iteration, with the limits of the rule of
#'   [fit_island()] dashed: R-hat should fall to 1.01 or below and stay
#'   there, and the ESS grow past 400.
#'
#' To use \pkg{bayesplot} instead, give it the fit: `as.array()` turns the fit
#' into the iterations x chains x parameters array it reads, so
#' `bayesplot::mcmc_trace(fit)` or `bayesplot::mcmc_rank_overlay(fit)` work
#' directly.
#'
#' @param x A fit from [fit_island()].
#' @param variables Variables to show: full names such as
#'   `"mutation[Cattle]"` or parameter names such as `"migration"` for all
#'   of its entries. By default every parameter and `loglik` (`"rank"` and
#'   `"convergence"`: every model parameter without `loglik`).
#' @param type `"trace"`, `"density"`, `"rank"` or `"convergence"`.
#' @param bins Number of bins of the rank plots.
#' @param ... Unused.
#' @return A `ggplot` object, drawn when printed.
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 40,
#'                   burnin = 5, thin = 5, seed = 1, target = NULL)
#' plot(fit, variables = c("mutation", "loglik"))
#' plot(fit, variables = "recombination", type = "density")
#' plot(fit, variables = "mutation", type = "rank")
#' plot(fit, type = "convergence")
#' @export
plot.tarnwick_fit <- function(x, variables = NULL,
                              type = c("trace", "density", "rank",
                                       "convergence"),
                              bins = 20, ...) {
  type <- match.arg(type)
  if (is.null(variables) && type %in% c("rank", "convergence")) {
    variables <- setdiff(fit_plot_variables(x, NULL), "loglik")
  }
  chosen <- fit_plot_variables(x, variables)
  switch(type,
         trace = , density = fit_plot_ggplot(x, chosen, type),
         rank = fit_plot_rank(x, chosen, check_count(bins, "bins", lower = 2)),
         convergence = fit_plot_convergence(x, chosen))
}

#' @rdname plot.tarnwick_fit
#' @return `as.array()`: the draws as a numeric array of iterations x chains x
#'   variables, with dimnames `iteration` (the sampler's iteration of each
#'   draw), `chain` and `variable`, as \pkg{bayesplot} reads them.
#' @export
as.array.tarnwick_fit <- function(x, ...) {
  n <- fit_draws_per_chain(x)
  draws <- unclass(fit_draws_array(x))
  iteration <- x$chains[[1L]]$evolution[1L + seq_len(n), "iteration"]
  dimnames(draws) <- list(iteration = format(iteration, scientific = FALSE,
                                             trim = TRUE),
                          chain = as.character(seq_along(x$chains)),
                          variable = dimnames(draws)[[3L]])
  draws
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

# The draws of some variables in long form: chain, iteration, variable,
# value.
fit_long_draws <- function(x, variables) {
  draws <- as.data.frame(x)
  data.frame(
    chain = factor(rep(draws$chain, length(variables))),
    iteration = rep(draws$iteration, length(variables)),
    variable = factor(rep(variables, each = nrow(draws)), levels = variables),
    value = unlist(draws[variables], use.names = FALSE))
}

# Trace or density plots.
fit_plot_ggplot <- function(x, variables, type) {
  long <- fit_long_draws(x, variables)
  plot <- if (type == "trace") {
    ggplot2::ggplot(long, ggplot2::aes(x = .data$iteration, y = .data$value,
                                       colour = .data$chain)) +
      ggplot2::geom_line(linewidth = 0.35, alpha = 0.85) +
      ggplot2::scale_x_continuous(labels = plain_numbers,
                                  n.breaks = 4) +
      ggplot2::scale_y_continuous(labels = plain_numbers)
  } else {
    ggplot2::ggplot(long, ggplot2::aes(x = .data$value,
                                       colour = .data$chain)) +
      ggplot2::geom_density(linewidth = 0.5) +
      ggplot2::scale_x_continuous(labels = plain_numbers, n.breaks = 4) +
      ggplot2::scale_y_continuous(labels = plain_numbers)
  }
  plot +
    ggplot2::facet_wrap(ggplot2::vars(.data$variable), scales = "free") +
    scale_colour_tarnwick() +
    ggplot2::labs(x = if (type == "trace") "Iteration" else NULL,
                  y = if (type == "trace") NULL else "Density",
                  colour = "Chain") +
    theme_tarnwick() +
    ggplot2::theme(legend.position = "top")
}

# Rank plots: the draws of all chains ranked together, the ranks of each
# chain counted in `bins` equal bins and drawn as a step line per chain.
fit_plot_rank <- function(x, variables, bins) {
  long <- fit_long_draws(x, variables)
  per_chain <- nrow(long) / length(variables) / nlevels(long$chain)
  counts <- do.call(rbind, lapply(split(long, long$variable), function(d) {
    if (nrow(d) == 0L) return(NULL)
    rank <- rank(d$value, ties.method = "average")
    bin <- pmin(bins, 1L + floor((rank - 1) / length(rank) * bins))
    n <- table(chain = d$chain, bin = factor(bin, levels = seq_len(bins)))
    # A step line needs its last bin drawn twice, to end at the right edge.
    data.frame(variable = d$variable[1L],
               chain = factor(rep(rownames(n), times = bins + 1L),
                              levels = levels(d$chain)),
               bin = rep(seq_len(bins + 1L) - 1, each = nrow(n)),
               count = c(as.vector(n), n[, bins]))
  }))
  counts$variable <- factor(counts$variable, levels = variables)
  ggplot2::ggplot(counts, ggplot2::aes(x = .data$bin / bins,
                                       y = .data$count,
                                       colour = .data$chain)) +
    ggplot2::geom_hline(yintercept = per_chain / bins, linetype = "dashed",
                        colour = "grey40") +
    ggplot2::geom_step(linewidth = 0.5) +
    ggplot2::facet_wrap(ggplot2::vars(.data$variable)) +
    ggplot2::scale_x_continuous(labels = plain_numbers, breaks = c(0, 0.5, 1)) +
    ggplot2::scale_y_continuous(labels = plain_numbers, limits = c(0, NA)) +
    scale_colour_tarnwick() +
    ggplot2::labs(x = "Rank among the draws of all chains (fraction)",
                  y = "Draws per bin", colour = "Chain") +
    theme_tarnwick() +
    # Migration names are long and the panels many.
    ggplot2::theme(legend.position = "top",
                   strip.text = ggplot2::element_text(size = ggplot2::rel(0.8),
                                                      hjust = 0))
}

# R-hat and bulk and tail ESS of the draws up to several points of the run:
# one row per point, with the iteration of its last draw, the worst value
# over `variables` and the variable it belongs to (a value that cannot be
# computed counts as the worst, as in the rule). NULL when the chains keep
# too few draws to follow (fewer than 8 per chain).
convergence_path <- function(x, variables = NULL, points = 20L) {
  n <- fit_draws_per_chain(x)
  if (n < 8L) return(NULL)
  if (is.null(variables)) {
    variables <- setdiff(fit_plot_variables(x, NULL), "loglik")
  }
  ends <- unique(round(seq(max(4L, n %/% points), n, length.out = points)))
  iteration <- x$chains[[1L]]$evolution[1L + ends, "iteration"]
  rows <- lapply(seq_along(ends), function(i) {
    chains <- lapply(x$chains, function(chain) {
      chain$evolution <- chain$evolution[seq_len(ends[i] + 1L), c("iteration", variables),
                                         drop = FALSE]
      chain
    })
    # The rule's own reading of the diagnostics, so that the last point is
    # the verdict on the whole run.
    status <- convergence_status(chains, x$sources)
    data.frame(draws = ends[i], iteration = iteration[i],
               rhat = status$rhat, rhat_variable = status$rhat_variable,
               ess_bulk = status$ess_bulk,
               ess_bulk_variable = status$ess_bulk_variable,
               ess_tail = status$ess_tail,
               ess_tail_variable = status$ess_tail_variable,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

# R-hat and ESS along the run, with the limits of the rule.
fit_plot_convergence <- function(x, variables) {
  path <- convergence_path(x, variables)
  if (is.null(path)) {
    stop_arg("`x` keeps ", fit_draws_per_chain(x), " draws per chain, too ",
             "few to follow R-hat and ESS along the run (8 are needed).")
  }
  rule <- convergence_rule
  long <- data.frame(
    panel = factor(rep(c("Worst R-hat", "Smallest ESS", "Smallest ESS"),
                       each = nrow(path)),
                   levels = c("Worst R-hat", "Smallest ESS")),
    measure = factor(rep(c("R-hat", "bulk ESS", "tail ESS"), each = nrow(path)),
                     levels = c("R-hat", "bulk ESS", "tail ESS")),
    iteration = rep(path$iteration, 3L),
    value = c(path$rhat, path$ess_bulk, path$ess_tail))
  limits <- data.frame(panel = factor(c("Worst R-hat", "Smallest ESS"),
                                      levels = levels(long$panel)),
                       value = c(rule$rhat, rule$ess))
  ggplot2::ggplot(long[is.finite(long$value), , drop = FALSE],
                  ggplot2::aes(x = .data$iteration, y = .data$value,
                               colour = .data$measure)) +
    ggplot2::geom_hline(data = limits, ggplot2::aes(yintercept = .data$value),
                        linetype = "dashed", colour = "grey40") +
    ggplot2::geom_line(linewidth = 0.6) +
    ggplot2::geom_point(size = 1.2) +
    ggplot2::facet_wrap(ggplot2::vars(.data$panel), scales = "free_y") +
    ggplot2::scale_x_continuous(labels = plain_numbers, n.breaks = 4) +
    ggplot2::scale_y_continuous(labels = plain_numbers) +
    scale_colour_tarnwick() +
    ggplot2::labs(x = "Iteration (draws up to this point)", y = NULL,
                  colour = NULL,
                  subtitle = paste0("Dashed: the limits of the rule (R-hat at ",
                                    "most ", rule$rhat, ", ESS at least ",
                                    rule$ess, ")")) +
    theme_tarnwick() +
    ggplot2::theme(legend.position = "top")
}
