# What the command-line tool writes: the --out directory, and its files as
# RDS, CSV and PNG, among them a one-page report of a fit.

cli_out_dir <- function(path) {
  if (file.exists(path) && !dir.exists(path)) {
    stop("--out \"", path, "\" is a file, not a directory.")
  }
  if (!dir.exists(path) && !dir.create(path, recursive = TRUE,
                                       showWarnings = FALSE)) {
    stop("cannot create the directory \"", path, "\" of --out.")
  }
  path
}

cli_write <- function(opt, writer, value, dir, name) {
  path <- file.path(dir, name)
  writer(value, path)
  cli_say(opt, "Wrote ", path)
}

cli_csv <- function(x, path) {
  utils::write.csv(x, path, row.names = FALSE)
}

cli_png <- function(plot, path, width = 8, height = 5) {
  ggplot2::ggsave(path, plot, width = width, height = height, dpi = 150)
}

# One page: what was fitted, the traces of every parameter by chain, and
# the shares of the human cases.
cli_report <- function(x, path) {
  fit <- x$fit
  small <- ggplot2::theme(text = ggplot2::element_text(size = 8))
  trace_plot <- plot(fit) + ggplot2::labs(title = "Traces of the parameters") +
    small
  shares_plot <- plot(x$shares) +
    ggplot2::labs(title = "Shares of the human cases") + small
  rhat <- worst_rhat(fit)
  s <- fit$settings
  header <- c(
    paste0("Island model fit: ", s$chains, " chains x ", s$samples,
           " draws, burn-in ", s$burnin, " x ", s$thin, " iterations, seed ",
           fit$seed),
    paste0(fit$isolates$counts[1L], " human cases; sources ",
           paste(fit$sources, fit$isolates$counts[-1L], collapse = ", "),
           "; worst R-hat ", if (is.na(rhat$value)) "not available" else
             paste0(formatC(rhat$value, format = "f", digits = 3), " (",
                    rhat$variable, ")"))
  )
  grDevices::png(path, width = 8.5, height = 11, units = "in", res = 150)
  on.exit(grDevices::dev.off(), add = TRUE)
  grid::grid.newpage()
  layout <- grid::grid.layout(3L, 1L, heights = grid::unit(c(3, 2.2, 1),
                                                           c("lines", "null", "null")))
  grid::pushViewport(grid::viewport(layout = layout))
  grid::grid.text(paste(header, collapse = "\n"), x = 0.03, just = "left",
                  gp = grid::gpar(fontsize = 10),
                  vp = grid::viewport(layout.pos.row = 1L))
  print(trace_plot, vp = grid::viewport(layout.pos.row = 2L))
  print(shares_plot, vp = grid::viewport(layout.pos.row = 3L))
  invisible(path)
}
