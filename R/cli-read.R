# What the command-line tool reads: the isolate table (and a profile table
# to join it to), the columns that --loci names, a saved fit, and the
# numbers and lists that options give as text.

# The isolate data of a fit or self-attribution: the file read, joined to a
# profile table if one is given, with the arguments naming its columns and
# those that shape the isolate table.
cli_input <- function(opt) {
  for (flag in c("source", "human", "loci")) {
    if (is.null(opt[[flag]])) stop("--", flag, " is required (see --help).")
  }
  file <- opt$files[["FILE"]]
  data <- cli_read_table(file)
  cli_say(opt, "Read ", nrow(data), " isolates from ",
          if (identical(file, "-")) "standard input" else file, ".")
  st <- opt$st
  if (is.null(opt$profiles)) {
    loci <- cli_loci(opt$loci, names(data), "the columns of the isolate file")
  } else {
    profiles <- cli_read_table(opt$profiles)
    cli_say(opt, "Read ", nrow(profiles), " sequence type profiles from ",
            opt$profiles, ".")
    if (is.null(st)) st <- names(profiles)[1L]
    loci <- cli_loci(opt$loci, names(profiles), "the columns of the profile table")
    data <- cli_join_profiles(data, profiles, st, loci, opt$drop_missing)
  }
  list(
    data = data,
    args = cli_compact(list(source = opt$source, human = opt$human,
                            loci = loci, st = st)),
    table = cli_compact(list(
      missing = if (!is.null(opt$missing)) c(NA, cli_split(opt$missing)),
      drop_missing = if (opt$drop_missing) TRUE
    ))
  )
}

# Reads a CSV or TSV file, plain or gzipped, or `-` for the standard
# input, strictly (read_isolate_file()): a file cut short, a ragged row or
# an open quote stops the run rather than fitting part of the data.
cli_read_table <- function(path) {
  read_isolate_file(path)
}

# Column names from --loci: names separated by commas, 1-based positions
# and ranges such as 4-43, in the order given.
cli_loci <- function(text, columns, where) {
  tokens <- cli_split(text)
  if (length(tokens) == 0L) stop("--loci names no column.")
  loci <- unlist(lapply(tokens, function(token) {
    if (grepl("^[0-9]+(-[0-9]+)?$", token)) {
      ends <- as.numeric(strsplit(token, "-", fixed = TRUE)[[1L]])
      positions <- seq(ends[1L], ends[length(ends)])
      if (any(positions < 1 | positions > length(columns))) {
        stop("--loci position ", token, " is outside ", where, " (1 to ",
             length(columns), ").")
      }
      columns[positions]
    } else {
      if (!token %in% columns) {
        stop("--loci names column \"", token, "\", which is not among ",
             where, ".")
      }
      token
    }
  }))
  if (anyDuplicated(loci)) {
    stop("--loci gives column \"", loci[anyDuplicated(loci)], "\" twice.")
  }
  loci
}

# Joins the profile of each isolate's sequence type to the isolate list
# (join_profiles()). Isolates whose type the table lacks stop the run,
# unless isolates with missing calls are to be dropped.
cli_join_profiles <- function(isolates, profiles, st, loci, drop_missing) {
  joined <- join_profiles(isolates, profiles, st = st, loci = loci)
  unknown <- is.na(profile_rows(isolates, profiles, st)) & !is.na(isolates[[st]])
  if (any(unknown) && !drop_missing) {
    stop(sum(unknown), " isolates have a sequence type that the profile ",
         "table lacks (", st, " ", show_some(unique(isolates[[st]][unknown])),
         "); use --drop-missing to leave them out.")
  }
  joined
}

cli_read_fit <- function(path) {
  if (!file.exists(path) || dir.exists(path)) {
    stop("file \"", path, "\" does not exist.")
  }
  fit <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!inherits(fit, "tarnwick_fit")) {
    stop("\"", path, "\" is not a fit saved by 'tarnwick fit'.")
  }
  tryCatch(validate_fit(fit), error = function(e) {
    stop("\"", path, "\" holds a fit that cannot be used: ",
         conditionMessage(e), call. = FALSE)
  })
  fit
}

# A saved result of another class (a self-attribution for the report).
cli_read_result <- function(path, class, made_by) {
  if (!file.exists(path) || dir.exists(path)) {
    stop("file \"", path, "\" does not exist.")
  }
  value <- tryCatch(readRDS(path), error = function(e) NULL)
  if (!inherits(value, class)) {
    stop("\"", path, "\" is not a result saved by ", made_by, ".")
  }
  value
}

# --group values NAME=A,B as a named list of source labels.
cli_groups <- function(values) {
  if (is.null(values)) return(NULL)
  pairs <- regmatches(values, regexpr("=", values), invert = TRUE)
  bad <- vapply(pairs, function(p) length(p) != 2L || !nzchar(trimws(p[1L])) ||
                  length(cli_split(p[2L])) == 0L, logical(1))
  if (any(bad)) {
    stop("--group takes NAME=A,B (a group name and its sources), not \"",
         values[bad][1L], "\".")
  }
  stats::setNames(lapply(pairs, function(p) cli_split(p[2L])),
                  vapply(pairs, function(p) trimws(p[1L]), character(1)))
}

# --prior: one number, numbers separated by commas, or SOURCE=ALPHA pairs.
cli_prior <- function(value) {
  if (is.null(value)) return(NULL)
  tokens <- cli_split(value)
  named <- grepl("=", tokens, fixed = TRUE)
  if (any(named) && !all(named)) {
    stop("--prior takes numbers or SOURCE=ALPHA pairs, not both.")
  }
  labels <- if (all(named)) trimws(sub("=.*$", "", tokens))
  numbers <- vapply(sub("^.*=", "", tokens), cli_number, numeric(1),
                    flag = "--prior", whole = FALSE, USE.NAMES = FALSE)
  stats::setNames(numbers, labels)
}

# A number from an option's text, or NULL when the option was not given.
cli_number <- function(value, flag, whole = TRUE) {
  if (is.null(value)) return(NULL)
  number <- suppressWarnings(as.numeric(value))
  if (length(number) != 1L || is.na(number) || !is.finite(number) ||
      (whole && number != round(number))) {
    stop(flag, " must be ", if (whole) "a whole number" else "a number",
         ", not \"", value, "\".")
  }
  if (whole && abs(number) <= .Machine$integer.max) as.integer(number) else
    number
}

cli_split <- function(value) {
  parts <- trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
  parts[nzchar(parts)]
}

cli_compact <- function(x) {
  x[!vapply(x, is.null, logical(1))]
}
