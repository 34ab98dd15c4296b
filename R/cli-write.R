# What the command-line tool writes: the --out directory, and its files as
# RDS, CSV and PNG, among them a one-page report of a fit.

# The --out directory, made (with its parents) if absent and probed with a
# file, so that an unwritable one stops the command before its work rather
# than after a long fit. The value records what the command makes there,
# for cli_out_cleanup().
cli_out_dir <- function(path) {
  if (file.exists(path) && !dir.exists(path)) {
    stop("--out \"", path, "\" is a file, not a directory.")
  }
  out <- new.env(parent = emptyenv())
  out$path <- path
  out$files <- character()
  out$temporary <- character()
  out$done <- FALSE
  # The directories made, deepest first, to remove if they end empty.
  made <- character()
  parent <- path
  while (!dir.exists(parent) && !(parent %in% made)) {
    made <- c(made, parent)
    parent <- dirname(parent)
  }
  out$made <- made
  if (length(made) && !dir.create(path, recursive = TRUE, showWarnings = FALSE)) {
    cli_out_remove_dirs(made)
    stop("--out \"", path, "\" cannot be made (is \"", parent, "\" writable?).")
  }
  probe <- tempfile(".tarnwick-probe-", tmpdir = path)
  written <- suppressWarnings(tryCatch(file.create(probe), error = function(e) FALSE))
  unlink(probe)
  if (!isTRUE(written)) {
    cli_out_remove_dirs(made)
    stop("--out \"", path, "\" is not writable: no file can be made in it.")
  }
  out
}

# After a command that did not finish: the files it wrote are removed
# (half a set of results must not pass for a whole one), then the
# directories it made if they are empty. A fit already written whole is
# kept, and said so: it is the costly part, and 'tarnwick attribute',
# 'update' and 'report' can take it as it is.
cli_out_cleanup <- function(out, opt) {
  if (out$done) return(invisible())
  kept <- out$files[basename(out$files) == "fit.rds"]
  unlink(c(setdiff(out$files, kept), out$temporary))
  cli_out_remove_dirs(out$made)
  if (length(kept)) {
    cli_say(opt, "Kept ", kept, "; the other files were removed.")
  }
  invisible()
}

cli_out_remove_dirs <- function(dirs) {
  for (dir in dirs) {
    if (dir.exists(dir) && length(list.files(dir, all.files = TRUE, no.. = TRUE)) == 0L) {
      unlink(dir, recursive = TRUE)
    }
  }
}

# Writes one file under a temporary name in the same directory, then
# renames it into place: a file under its final name is always whole, also
# after a failure or an interrupt in the middle of writing. The temporary
# name keeps the extension, which chooses the graphics device of a plot.
cli_write <- function(opt, writer, value, out, name) {
  path <- file.path(out$path, name)
  temporary <- file.path(out$path, paste0(".tmp-", Sys.getpid(), "-", name))
  out$temporary <- c(out$temporary, temporary)
  writer(value, temporary)
  if (!file.exists(temporary) || !file.rename(temporary, path)) {
    stop("cannot write \"", path, "\".")
  }
  out$temporary <- setdiff(out$temporary, temporary)
  out$files <- c(out$files, path)
  cli_say(opt, "Wrote ", path)
}

cli_rds <- function(x, path) {
  saveRDS(x, path)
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
