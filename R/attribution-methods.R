# Methods and accessors of the result of attribute_cases().

#' Summaries of an attribution
#'
#' The posterior median and a central credible interval of the share of
#' cases that each source explains, in percent, for every covariate level.
#'
#' @param object,x An attribution from [attribute_cases()], or its summary.
#' @param interval Probability of the central credible interval.
#' @param digits Decimal places of the printed percentages.
#' @param ... Unused.
#'
#' @return `summary()` gives a data frame of class
#'   `"summary.tarnwick_attribution"` with one row per level and source:
#'   `level`, `source`, `cases` (human cases in the level), `median`,
#'   `lower` and `upper` (percent). `print()` returns its argument
#'   invisibly.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' shares <- attribute_cases(fit, seed = 1)
#' summary(shares)
#' summary(shares, interval = 0.5)
#' @name attribution-summary
NULL

#' @rdname attribution-summary
#' @export
summary.tarnwick_attribution <- function(object, interval = 0.95, ...) {
  probs <- attribution_interval(interval)
  rows <- lapply(object$levels, function(level) {
    q <- apply(object$shares[[level]], 2L, stats::quantile,
               probs = c(0.5, probs), names = FALSE)
    data.frame(level = level, source = object$sources,
               cases = unname(object$cases[[level]]),
               median = 100 * q[1, ], lower = 100 * q[2, ],
               upper = 100 * q[3, ], stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out$level <- factor(out$level, levels = object$levels)
  out$source <- factor(out$source, levels = object$sources)
  attr(out, "interval") <- interval
  attr(out, "covariate") <- object$covariate
  class(out) <- c("summary.tarnwick_attribution", "data.frame")
  out
}

#' @rdname attribution-summary
#' @export
print.summary.tarnwick_attribution <- function(x, digits = 1L, ...) {
  interval <- attr(x, "interval")
  covariate <- attr(x, "covariate")
  # A subset of the summary is printed as the data frame it is.
  columns <- c("level", "source", "cases", "median", "lower", "upper")
  if (is.null(interval) || !all(columns %in% names(x))) {
    print(as.data.frame(unclass(x), stringsAsFactors = FALSE), ...)
    return(invisible(x))
  }
  cat("Share of human cases by source, percent: posterior median [",
      format_percent(100 * interval, 0L), "% interval]\n", sep = "")
  if (!is.null(covariate)) cat("By ", covariate, "\n", sep = "")
  cat("\n")
  print(attribution_table(x, digits), right = FALSE)
  invisible(x)
}

#' @rdname attribution-summary
#' @export
print.tarnwick_attribution <- function(x, digits = 1L, ...) {
  n_draws <- nrow(x$shares[[1]])
  chains <- length(unique(x$chain))
  cat("Attribution of ", sum(x$cases), " human cases to ",
      length(x$sources), " sources\n", sep = "")
  cat("Covariate: ", if (is.null(x$covariate)) "none" else
        paste0(x$covariate, " (", length(x$levels), " levels)"), "\n",
      sep = "")
  cat(n_draws, " posterior draws of the shares (", x$settings$draws,
      " per genotype iteration, ", chains, if (chains == 1L) " chain" else
        " chains", "); Dirichlet prior (",
      paste(format(x$settings$prior), collapse = ", "), ")\n\n", sep = "")
  s <- summary(x)
  cat("Share of cases, percent: posterior median [95% interval]\n")
  print(attribution_table(s, digits), right = FALSE)
  invisible(x)
}

# Wide table of a summary: one row per level, one column per source.
attribution_table <- function(s, digits) {
  cells <- paste0(format_percent(s$median, digits), " [",
                  format_percent(s$lower, digits), ", ",
                  format_percent(s$upper, digits), "]")
  levels <- levels(s$level)
  sources <- levels(s$source)
  table <- matrix(cells[order(s$level, s$source)], nrow = length(levels),
                  byrow = TRUE, dimnames = list(levels, sources))
  cases <- s$cases[match(levels, s$level)]
  data.frame(cases = cases, table, row.names = levels, check.names = FALSE)
}

format_percent <- function(x, digits) {
  formatC(x, format = "f", digits = digits)
}

attribution_interval <- function(interval) {
  if (!is.numeric(interval) || length(interval) != 1L || is.na(interval) ||
      interval <= 0 || interval >= 1) {
    stop_arg("`interval` must be a probability between 0 and 1.")
  }
  c((1 - interval) / 2, (1 + interval) / 2)
}

#' Plot the source shares of an attribution
#'
#' Draws the posterior median share of each source with its credible
#' interval, one colour per covariate level.
#'
#' @param x An attribution from [attribute_cases()].
#' @param interval Probability of the central credible interval.
#' @param ... Unused.
#'
#' @return The `ggplot` object, invisibly, after drawing it on the current
#'   device.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' shares <- attribute_cases(fit, covariate = "period", seed = 1)
#' plot(shares)
#' @importFrom ggplot2 .data
#' @export
plot.tarnwick_attribution <- function(x, interval = 0.95, ...) {
  s <- summary(x, interval = interval)
  s$source <- factor(s$source, levels = rev(levels(s$source)))
  several <- length(x$levels) > 1L
  dodge <- ggplot2::position_dodge(width = if (several) 0.6 else 0)
  # The flipped axes stack dodged groups from the bottom up, so dodge in
  # reverse to have the first level on top, as the legend lists it.
  s$stack <- factor(s$level, levels = rev(levels(s$level)))
  aesthetics <- if (several) {
    ggplot2::aes(x = .data$source, y = .data$median, ymin = .data$lower,
                 ymax = .data$upper, colour = .data$level,
                 group = .data$stack)
  } else {
    ggplot2::aes(x = .data$source, y = .data$median, ymin = .data$lower,
                 ymax = .data$upper)
  }
  p <- ggplot2::ggplot(s, aesthetics) +
    ggplot2::geom_pointrange(position = dodge, size = 0.4) +
    ggplot2::coord_flip() +
    ggplot2::scale_y_continuous(limits = c(0, NA),
                                expand = ggplot2::expansion(mult = c(0, 0.05))) +
    ggplot2::labs(x = NULL,
                  y = paste0("Share of human cases, % (median and ",
                             format_percent(100 * interval, 0L),
                             "% credible interval)"),
                  colour = x$covariate) +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = "bottom")
  print(p)
  invisible(p)
}

#' Posterior draws of the source shares
#'
#' `share_draws()` gives every posterior draw of the shares of an
#' attribution; `as_draws()` gives them as a `posterior` draws object, for
#' convergence diagnostics and summaries with that package.
#'
#' @param x An attribution from [attribute_cases()].
#' @param ... Unused.
#'
#' @return `share_draws()`: a data frame with one row per draw and covariate
#'   level: `level`, `chain` (genotype chain), `iteration` (recorded
#'   genotype iteration within the chain), `draw` (within the level), and one
#'   column per source holding its share (a proportion). `as_draws()`: a
#'   `draws_df` with one variable per source (named `source[level]` when
#'   there is a covariate), chains being the genotype chains.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' shares <- attribute_cases(fit, seed = 1)
#' head(share_draws(shares))
#' @export
share_draws <- function(x) {
  check_attribution(x)
  rows <- lapply(x$levels, function(level) {
    draws <- x$shares[[level]]
    data.frame(level = level, chain = x$chain, iteration = x$iteration,
               draw = seq_len(nrow(draws)), draws, check.names = FALSE,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  out$level <- factor(out$level, levels = x$levels)
  rownames(out) <- NULL
  out
}

#' @rdname share_draws
#' @importFrom posterior as_draws
#' @export
as_draws.tarnwick_attribution <- function(x, ...) {
  check_attribution(x)
  several <- length(x$levels) > 1L
  columns <- lapply(x$levels, function(level) {
    draws <- as.data.frame(x$shares[[level]], optional = TRUE)
    names(draws) <- if (several) {
      paste0(x$sources, "[", level, "]")
    } else {
      x$sources
    }
    draws
  })
  draws <- do.call(cbind, columns)
  draws$.chain <- x$chain
  draws$.iteration <- stats::ave(x$chain, x$chain, FUN = seq_along)
  posterior::as_draws_df(draws)
}

#' Probability of each source for each human case
#'
#' For every human case, the posterior probability that it came from each
#' source: at each posterior draw, the share of a source times the case's
#' likelihood under it, normalised over the sources, then averaged over the
#' draws (and so over the genotype iterations).
#'
#' @param x An attribution from [attribute_cases()].
#'
#' @return A numeric matrix, one row per human case in the order of the
#'   fit's `humans` data frame (so that `cbind(fit$humans, p)` lines them up)
#'   and one column per source; every row sums to 1.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' shares <- attribute_cases(fit, seed = 1)
#' p <- case_probabilities(shares)
#' head(round(p, 3))
#' table(most_probable = colnames(p)[max.col(p)])
#' @export
case_probabilities <- function(x) {
  check_attribution(x)
  x$case_probabilities
}

check_attribution <- function(x) {
  if (!inherits(x, "tarnwick_attribution")) {
    stop_arg("`x` must be an attribution from attribute_cases().")
  }
  invisible(x)
}
