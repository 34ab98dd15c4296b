# The look shared by every plot of the package, so that the figures of one
# report (or one paper) read as a set.

# A light theme with the title over the whole plot, so that a title is never
# cut by a narrow panel (a square confusion matrix, a legend on the side).
theme_tarnwick <- function(base_size = 11) {
  ggplot2::theme_bw(base_size = base_size) +
    ggplot2::theme(
      panel.grid.minor = ggplot2::element_blank(),
      strip.background = ggplot2::element_rect(fill = "grey93",
                                               colour = "grey70"),
      strip.text = ggplot2::element_text(hjust = 0),
      plot.title.position = "plot",
      plot.title = ggplot2::element_text(size = ggplot2::rel(1.05),
                                         face = "bold"),
      plot.subtitle = ggplot2::element_text(size = ggplot2::rel(0.9),
                                            colour = "grey25"),
      legend.key.size = ggplot2::unit(0.9, "lines")
    )
}

# Colours of chains and of sources: the Okabe-Ito colours without black and
# yellow, which vanish on dark or light backgrounds; the first four differ
# in hue and lightness, so four chains stay apart on any background and in
# grey scale. More than eight fall back on an HCL palette.
palette_tarnwick <- function(n) {
  base <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00",
            "#56B4E9", "#882255", "#666666")
  if (n <= length(base)) return(base[seq_len(n)])
  grDevices::hcl.colors(n, "Dark 3")
}

scale_colour_tarnwick <- function(...) {
  ggplot2::discrete_scale("colour", "tarnwick", palette_tarnwick, ...)
}

# Axis labels as plain numbers: no scientific notation, thousands marked,
# no trailing zeros (iterations such as 600,000; shares such as 0.0004).
plain_numbers <- function(x) {
  out <- rep("", length(x))
  ok <- is.finite(x)
  if (any(ok)) {
    out[ok] <- format(x[ok], scientific = FALSE, trim = TRUE,
                      drop0trailing = TRUE, big.mark = ",")
  }
  out
}

# The subtitle of plots made from a fit that breaks the convergence rule, or
# NULL for a converged one (or one whose status is unknown).
unconverged_subtitle <- function(status) {
  if (is.null(status) || isTRUE(status$reached) || is.null(status$reached)) {
    return(NULL)
  }
  worst <- if (!is.null(status$rhat) && !is.na(status$rhat_variable)) {
    if (is.na(status$rhat)) {
      paste0("; R-hat of ", status$rhat_variable, " not available")
    } else {
      paste0("; worst R-hat ", formatC(status$rhat, digits = 3, format = "f"),
             " (", status$rhat_variable, ")")
    }
  } else {
    ""
  }
  paste0("Not converged: do not rely on these shares", worst)
}
