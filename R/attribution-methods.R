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
  # A summary without all of its columns is printed as the data frame it is.
  columns <- c("level", "source", "cases", "median", "lower", "upper")
  if (is.null(interval) || !all(columns %in% names(x))) {
    print(as.data.frame(x), ...)
    return(invisible(x))
  }
  cat("Share of human cases by source, percent: posterior median [",
      format_percent(100 * interval, 0L), "% interval]\n", sep = "")
  if (!is.null(covariate)) cat("By ", covariate, "\n", sep = "")
  cat("\n")
  print(attribution_table(x, digits), right = FALSE)
  invisible(x)
}

# Rows and columns of a summary keep what its print method reads, so that
# head(), subset() and `[` give summaries that still print as tables.
#' @export
`[.summary.tarnwick_attribution` <- function(x, ...) {
  keep_summary_attributes(NextMethod(), x, c("interval", "covariate"))
}

#' @rdname attribution-summary
#' @param row.names,optional Passed on to [as.data.frame()].
#' @export
as.data.frame.summary.tarnwick_attribution <- function(x, row.names = NULL,
                                                       optional = FALSE,
                                                       ...) {
  plain_data_frame(x, c("interval", "covariate"))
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
      paste(format(x$settings$prior), collapse = ", "), ")\n", sep = "")
  merged <- Filter(function(m) length(m) > 1L, x$groups)
  if (length(merged)) {
    cat("Grouped sources: ", paste0(names(merged), " = ", vapply(
      merged, paste, character(1), collapse = " + "), collapse = "; "),
      "\n", sep = "")
  }
  cat("\n")
  s <- summary(x)
  cat("Share of cases, percent: posterior median [95% interval]\n")
  print(attribution_table(s, digits), right = FALSE)
  invisible(x)
}

# Wide table of a summary: one row per level, one column per source, for
# the levels and sources it holds (a subset may hold only some cells, the
# others are left blank).
attribution_table <- function(s, digits) {
  cells <- paste0(format_percent(s$median, digits), " [",
                  format_percent(s$lower, digits), ", ",
                  format_percent(s$upper, digits), "]")
  levels <- intersect(levels(s$level), as.character(s$level))
  sources <- intersect(levels(s$source), as.character(s$source))
  table <- matrix("", length(levels), length(sources),
                  dimnames = list(levels, sources))
  table[cbind(match(as.character(s$level), levels),
              match(as.character(s$source), sources))] <- cells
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
#' interval. With a covariate, the levels run along the horizontal axis in
#' their order (years, periods, age bands), each labelled with its number of
#' cases, one panel per source, the medians joined by a line, so that a
#' trend reads at a glance whatever the number of levels. When the fit that
#' the shares come from has not converged (see [fit_island()]), the subtitle
#' says so.
#'
#' @param x An attribution from [attribute_cases()].
#' @param interval Probability of the central credible interval.
#' @param ... Unused.
#'
#' @return A `ggplot` object; it is drawn when printed (at the console, or
#'   with [print()] inside a script or a loop), and can be changed with
#'   further `ggplot2` layers or saved with [ggplot2::ggsave()].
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
#' plot(attribute_cases(fit, seed = 1))
#' shares <- attribute_cases(fit, covariate = "period", seed = 1)
#' plot(shares)
#' @importFrom ggplot2 .data
#' @export
plot.tarnwick_attribution <- function(x, interval = 0.95, ...) {
  s <- summary(x, interval = interval)
  # The axis title stays short enough for a panel's height; the interval
  # is named in the caption.
  label <- "Share of human cases, %"
  caption <- paste0("Posterior median and ", format_percent(100 * interval, 0L),
                    "% credible interval")
  limits <- ggplot2::scale_y_continuous(
    limits = c(0, NA), expand = ggplot2::expansion(mult = c(0, 0.05)))
  subtitle <- unconverged_subtitle(x$convergence)
  if (length(x$levels) == 1L) {
    s$source <- factor(s$source, levels = rev(levels(s$source)))
    return(ggplot2::ggplot(s, ggplot2::aes(x = .data$source, y = .data$median,
                                           ymin = .data$lower,
                                           ymax = .data$upper)) +
             ggplot2::geom_pointrange(size = 0.4, colour = palette_tarnwick(1)) +
             ggplot2::coord_flip() + limits +
             ggplot2::labs(x = NULL, y = label, subtitle = subtitle,
                           caption = caption,
                           title = paste0(sum(x$cases), " human cases")) +
             theme_tarnwick())
  }
  # Each level carries its number of cases, which the width of its
  # intervals depends on.
  counts <- x$cases[x$levels]
  level_labels <- paste0(x$levels, "\n(", counts, ")")
  names(level_labels) <- x$levels
  ggplot2::ggplot(s, ggplot2::aes(x = .data$level, y = .data$median,
                                  ymin = .data$lower, ymax = .data$upper,
                                  colour = .data$source,
                                  group = .data$source)) +
    ggplot2::geom_line() +
    ggplot2::geom_pointrange(size = 0.3) +
    # Many levels need the full width: the panels go one under the other.
    ggplot2::facet_wrap(ggplot2::vars(.data$source),
                        ncol = if (length(x$levels) > 6L) 1L) + limits +
    ggplot2::scale_x_discrete(labels = level_labels) +
    scale_colour_tarnwick() +
    ggplot2::labs(x = paste0(if (is.null(x$covariate)) "level" else
                               x$covariate, " (cases)"),
                  y = label, subtitle = subtitle, caption = caption) +
    theme_tarnwick() +
    ggplot2::theme(legend.position = "none")
}

#' Posterior draws of the source shares
#'
#' `share_draws()` gives every posterior draw of the shares of an
#' attribution, and so does `as.data.frame()` (for [write.csv()] and the
#' like); `as_draws()` gives them as a `posterior` draws object, for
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

#' Heatmap of per-case source probabilities
#'
#' One row per human case (or per distinct allele profile of the cases), one
#' column per source, coloured by the posterior mean probability; rows are
#' sorted by their most probable source and then by its probability, so
#' that clear-cut and uncertain cases stand apart. Novel profiles (seen in no
#' source) are marked in a column of their own, with a legend, and counted
#' in the subtitle.
#'
#' @param x Per-case probabilities from [case_probabilities()].
#' @param by `"profile"` (one row per distinct allele profile, the mean over
#'   its cases, which are alike but for their covariate level) or `"case"`.
#' @param ... Unused.
#' @return A `ggplot` object, drawn when printed.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' plot(case_probabilities(attribute_cases(fit, seed = 1)))
#' @export
plot.tarnwick_case_probabilities <- function(x, by = c("profile", "case"),
                                             ...) {
  by <- match.arg(by)
  sources <- attr(x, "sources")
  if (length(sources) == 0L || !all(sources %in% names(x))) {
    stop_arg("`x` must hold the probability columns of case_probabilities().")
  }
  if (nrow(x) == 0L) stop_arg("`x` holds no cases to plot.")
  p <- as.matrix(as.data.frame(x)[sources])
  novel <- x$novel
  if (by == "profile" && !is.null(x$profile)) {
    profile <- factor(x$profile)
    p <- rowsum(p, profile, reorder = FALSE) / as.vector(table(profile)[
      unique(as.character(profile))])
    novel <- novel[!duplicated(profile)]
  }
  top <- max.col(p, "first")
  order <- order(top, -p[cbind(seq_len(nrow(p)), top)])
  n <- nrow(p)
  marked <- "novel\nprofile"
  columns <- c(sources, marked)
  tiles <- data.frame(
    row = rep(seq_len(n), length(sources)),
    column = factor(rep(sources, each = n), levels = columns),
    probability = c(p[order, , drop = FALSE]))
  novel_count <- sum(novel %in% TRUE)
  what <- if (by == "profile") "distinct profiles" else "cases"
  plot <- ggplot2::ggplot(tiles, ggplot2::aes(x = .data$column, y = .data$row,
                                              fill = .data$probability)) +
    ggplot2::geom_raster() +
    ggplot2::scale_fill_viridis_c(limits = c(0, 1), name = "Probability",
                                  labels = plain_numbers) +
    ggplot2::scale_y_reverse(expand = c(0, 0), labels = plain_numbers) +
    ggplot2::scale_x_discrete(drop = FALSE) +
    ggplot2::labs(x = NULL, y = if (by == "profile") {
      "Distinct profiles of the cases"
    } else {
      "Human cases"
    }, subtitle = if (all(is.na(novel))) {
      "Novel profiles: not known for this fit"
    } else {
      paste0(novel_count, " of ", n, " ", what, " seen in no source")
    }) +
    theme_tarnwick() +
    ggplot2::theme(panel.grid = ggplot2::element_blank())
  if (novel_count > 0L) {
    marks <- data.frame(row = which(novel[order] %in% TRUE),
                        column = factor(marked, levels = columns),
                        key = "seen in no source")
    # The marks have a legend of their own, through the colour scale, since
    # the fill scale is the probability's.
    plot <- plot + ggplot2::geom_tile(
      data = marks, ggplot2::aes(x = .data$column, y = .data$row,
                                 colour = .data$key),
      inherit.aes = FALSE, fill = "grey15", height = 1) +
      ggplot2::scale_colour_manual(
        name = "Novel profile", values = c(`seen in no source` = "grey15"),
        guide = ggplot2::guide_legend(override.aes = list(fill = "grey15"),
                                      order = 2))
  }
  plot
}

#' @rdname share_draws
#' @param row.names,optional Passed on to [as.data.frame()].
#' @export
as.data.frame.tarnwick_attribution <- function(x, row.names = NULL,
                                               optional = FALSE, ...) {
  share_draws(x)
}

check_attribution <- function(x) {
  if (!inherits(x, "tarnwick_attribution")) {
    stop_arg("`x` must be an attribution from attribute_cases().")
  }
  invisible(x)
}
