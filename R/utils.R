# Argument checks shared by the user-facing functions. Each one stops with a
# message that names the argument as the user wrote it, so that an error
# points at the call rather than at the internals.

stop_arg <- function(...) {
  stop(paste0(...), call. = FALSE)
}

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x)) {
    stop_arg("`", arg, "` must be a single non-empty string.")
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg("`", arg, "` must be TRUE or FALSE.")
  }
  invisible(x)
}

# A whole number within [lower, upper], returned as an integer.
check_count <- function(x, arg, lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) ||
      x != round(x)) {
    stop_arg("`", arg, "` must be a single whole number.")
  }
  if (x < lower || x > upper) {
    range <- if (upper >= .Machine$integer.max) {
      paste0("at least ", format(lower))
    } else {
      paste0("between ", format(lower), " and ", format(upper))
    }
    stop_arg("`", arg, "` must be ", range, ", not ", format(x), ".")
  }
  as.integer(x)
}

# Positive, finite numbers of a fixed length (Gamma shapes and the like).
check_positive <- function(x, arg, length) {
  if (!is.numeric(x) || length(x) != length) {
    stop_arg("`", arg, "` must be a numeric vector of length ", length, ".")
  }
  if (anyNA(x) || any(!is.finite(x)) || any(x <= 0)) {
    stop_arg("`", arg, "` must hold positive finite numbers, not ",
             paste(format(x), collapse = ", "), ".")
  }
  as.numeric(x)
}

# Text for a few values, e.g. the first rows with a problem.
show_some <- function(x, n = 5L) {
  x <- as.character(x)
  more <- length(x) - n
  if (more > 0) {
    paste0(paste(x[seq_len(n)], collapse = ", "), " and ", more, " more")
  } else {
    paste(x, collapse = ", ")
  }
}

# Quote labels for messages.
quote_labels <- function(x) {
  paste0("\"", x, "\"")
}

# A subset of a summary data frame with the attributes its print method
# reads put back; a subset that is no longer a data frame (one column taken
# with `drop`) is returned as it is.
keep_summary_attributes <- function(subset, x, which) {
  if (is.data.frame(subset)) {
    for (a in which) attr(subset, a) <- attr(x, a)
  }
  subset
}

# A summary as a plain data frame: its class and print attributes dropped.
plain_data_frame <- function(x, which) {
  for (a in which) attr(x, a) <- NULL
  class(x) <- "data.frame"
  x
}

# The lines that `expr` prints, as utils::capture.output() gives them (its
# value is not printed). The sink is undone by an on.exit() registered before
# the sink is set: capture.output() clears its on.exit() before it removes
# its sink, and an interrupt that lands in between (a Ctrl-C during a fit)
# would leave every later line of the session going into a text connection
# that nobody reads.
capture_console <- function(expr) {
  lines <- character()
  depth <- sink.number()
  out <- NULL
  undo <- function() {
    while (sink.number() > depth) sink()
    open <- out
    out <<- NULL
    # Closing writes out an unfinished last line.
    if (!is.null(open)) close(open)
  }
  on.exit(undo())
  out <- textConnection("lines", "w", local = TRUE)
  sink(out)
  expr
  undo()
  lines
}
