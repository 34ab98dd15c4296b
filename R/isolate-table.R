#' Prepare isolate data for the island model
#'
#' Turns a data frame with one row per typed isolate into the integer isolate
#' table that the sampler reads, keeping the labels and the original ids so
#' that every result can be reported in the terms of the data.
#'
#' Source groups are numbered in a fixed order: the levels of the `source`
#' column when it is a factor (levels without isolates are left out),
#' otherwise the order in which the labels first appear. The human label is
#' not a source; human cases form group 0. Every output of the package lists
#' the sources in this order.
#'
#' Allele calls may be integers or strings. At each locus they are renumbered
#' 0, 1, 2, ... in order of first appearance, and so are the sequence types,
#' so that the memory the model needs follows the number of distinct values,
#' never the size of the ids. Without an `st` column every distinct allele
#' profile is a type of its own. With one, each type is described by the
#' profile of its first isolate; a warning lists the types whose isolates
#' carry other profiles.
#'
#' A missing value (`NA`, or one of the codes in `missing`) in a locus column
#' or in the `st` column stops with an error naming the column and the first
#' rows concerned. With `drop_missing = TRUE` those isolates are left out
#' instead, and a message says how many were dropped from each group.
#'
#' Every source needs at least two isolates (after any dropping): the
#' likelihood of a source scores each isolate against the rest of its own
#' population, which is empty for a source of one. Such data stops with an
#' error rather than giving a chain of undefined likelihoods.
#'
#' @param data A data frame with one row per isolate.
#' @param source Name of the column holding the population of each isolate:
#'   a source label, or the human label for a human case.
#' @param human The label in the `source` column that marks human cases.
#' @param loci Names (or positions) of the locus columns, one per locus, in
#'   the order the model should use.
#' @param st Optional name of a sequence type column. Without it, each
#'   distinct allele profile is a type.
#' @param missing Allele calls that stand for a missing call. `NA` always
#'   counts as missing.
#' @param drop_missing Leave out isolates with a missing call instead of
#'   stopping.
#'
#' @return An object of class `"tarnwick_isolates"`, a list with
#' \describe{
#'   \item{`table`}{the integer isolate table: column `st` (dense type id),
#'     one column per locus (dense allele ids), column `group` (0 for a human
#'     case, 1 to the number of sources otherwise); rows in the order of
#'     `data`.}
#'   \item{`sources`}{the source labels in group order.}
#'   \item{`human_label`}{the human label.}
#'   \item{`loci`}{the locus column names.}
#'   \item{`counts`}{isolates per group, human cases first, named by label.}
#'   \item{`source_types`}{distinct types per source, named by source.}
#'   \item{`maps`}{the original values behind the dense ids: `st` (original
#'     ST of each type id, or `NULL` without an `st` column) and `alleles`
#'     (a list by locus of the original calls of each allele id).}
#'   \item{`humans`}{the rows of `data` that are human cases, in table order.
#'     This is the row order of every human likelihood matrix of a fit.}
#'   \item{`rows`}{the row numbers of `data` that the table holds.}
#'   \item{`dropped`}{the isolates left out, per label and reason: a data
#'     frame with `label`, `reason` and `isolates` (no rows when none was).}
#'   \item{`columns`}{the names of the `source` and `st` columns.}
#' }
#'
#' @examples
#' isolates <- data.frame(
#'   host = c("Human", "Cattle", "Chicken", "Cattle", "Human", "Chicken"),
#'   locus_a = c(1, 1, 2, 1, 2, 2),
#'   locus_b = c("x", "y", "y", "y", "x", "x")
#' )
#' island_isolates(isolates, source = "host", human = "Human",
#'                 loci = c("locus_a", "locus_b"))
#' @export
island_isolates <- function(data, source, human, loci, st = NULL,
                            missing = c(NA, "", "?"), drop_missing = FALSE) {
  if (!is.data.frame(data)) {
    stop_arg("`data` must be a data frame with one row per isolate.")
  }
  data <- as.data.frame(data)
  if (nrow(data) == 0L) stop_arg("`data` has no rows.")
  check_flag(drop_missing, "drop_missing")
  check_string(source, "source")
  if (!is.atomic(human) || length(human) != 1L || is.na(human)) {
    stop_arg("`human` must be a single label of the `source` column.")
  }
  human <- as.character(human)
  if (!is.null(missing) && !is.atomic(missing)) {
    stop_arg("`missing` must be a vector of codes for missing allele calls.")
  }
  loci <- resolve_loci(data, loci)
  check_isolate_columns(data, source, st, loci)
  labels <- data[[source]]
  check_source_labels(labels, human, source)

  rows <- typed_rows(data, labels, human, c(st, loci), missing, drop_missing)
  groups <- source_groups(labels, rows, human, source)
  ids <- dense_ids(data, rows, loci, st)
  table <- cbind(ids$type, ids$alleles, groups$group)
  storage.mode(table) <- "integer"
  dimnames(table) <- list(NULL, c("st", loci, "group"))
  source_types <- vapply(seq_along(groups$sources), function(g) {
    length(unique(ids$type[groups$group == g]))
  }, integer(1))
  names(source_types) <- groups$sources

  structure(
    list(
      table = table,
      sources = groups$sources,
      human_label = human,
      loci = loci,
      counts = groups$counts,
      source_types = source_types,
      maps = list(st = ids$st_map, alleles = ids$allele_maps),
      humans = data[rows[groups$group == 0L], , drop = FALSE],
      rows = rows,
      dropped = dropped_isolates(labels, seq_len(nrow(data)) %in% rows),
      columns = list(source = source, st = st)
    ),
    class = "tarnwick_isolates"
  )
}

# The source, sequence type and locus columns: present, holding labels,
# each named once.
check_isolate_columns <- function(data, source, st, loci) {
  check_column(data, source, "source")
  if (!is.null(st)) {
    check_string(st, "st")
    check_column(data, st, "st")
  }
  used <- c(source, st, loci)
  if (anyDuplicated(used)) {
    stop_arg("Column \"", used[anyDuplicated(used)], "\" is named more than ",
             "once among `source`, `st` and `loci`.")
  }
  check_unique_columns(data, used, "data")
}

# Every isolate has a label, the human label is among them and no two
# labels differ only in spaces.
check_source_labels <- function(labels, human, source) {
  label_text <- source_labels(labels)
  bad <- which(is.na(label_text) | !nzchar(label_text))
  if (length(bad)) {
    stop_arg("Column \"", source, "\" (`source`) has no label in rows ",
             show_some(bad), ".")
  }
  check_human_label(label_text, human, source)
  check_label_spelling(unique(c(human, label_text)), source)
}

# The rows of the isolates without a missing call in the `typed` columns:
# with a missing call the data stops, or, when asked, those isolates are
# left out with a message of how many left each group.
typed_rows <- function(data, labels, human, typed, missing, drop_missing) {
  label_text <- source_labels(labels)
  is_missing <- missing_calls(data, typed, missing)
  keep <- rowSums(is_missing) == 0L
  if (!all(keep)) {
    order <- unique(c(human, if (is.factor(labels)) levels(labels), label_text))
    report_missing_calls(is_missing, typed, label_text, order, drop_missing)
  }
  rows <- which(keep)
  if (!human %in% label_text[rows]) {
    stop_arg("No human case is left after dropping isolates with missing ",
             "calls.")
  }
  rows
}

# The source groups of the kept rows: the sources in group order (factor
# levels, else first appearance), the group of every row (0 for a human
# case) and the isolates per group, each source with at least two.
source_groups <- function(labels, rows, human, source) {
  label_text <- as.character(labels)[rows]
  sources <- if (is.factor(labels)) {
    levels(droplevels(labels[rows]))
  } else {
    unique(label_text)
  }
  sources <- sources[sources != human]
  if (length(sources) < 2L) {
    stop_arg("Column \"", source, "\" needs at least two sources besides the ",
             "human label ", quote_labels(human), "; it has ",
             if (length(sources)) show_some(quote_labels(sources)) else "none",
             ".")
  }
  group <- match(label_text, c(human, sources)) - 1L
  counts <- tabulate(group + 1L, nbins = length(sources) + 1L)
  names(counts) <- c(human, sources)
  check_source_sizes(counts[-1L], source)
  list(sources = sources, group = group, counts = counts)
}

# Dense allele ids per locus and dense type ids of the kept rows, in order
# of first appearance, with the original values behind them. Without an
# `st` column every distinct profile is a type; with one, a type whose
# isolates carry several profiles draws a warning.
dense_ids <- function(data, rows, loci, st) {
  allele_maps <- lapply(loci, function(column) {
    value <- data[[column]][rows]
    if (is.factor(value)) value <- as.character(value)
    unique(value)
  })
  names(allele_maps) <- loci
  alleles <- vapply(loci, function(column) {
    value <- data[[column]][rows]
    if (is.factor(value)) value <- as.character(value)
    match(value, allele_maps[[column]]) - 1L
  }, integer(length(rows)))
  dim(alleles) <- c(length(rows), length(loci))
  profile <- do.call(paste, c(unname(as.data.frame(alleles)), sep = "\r"))

  if (is.null(st)) {
    return(list(alleles = alleles, allele_maps = allele_maps, st_map = NULL,
                type = match(profile, unique(profile)) - 1L))
  }
  value <- data[[st]][rows]
  if (is.factor(value)) value <- as.character(value)
  st_map <- unique(value)
  type <- match(value, st_map) - 1L
  first_profile <- profile[match(type, type)]
  mixed <- unique(type[profile != first_profile])
  if (length(mixed)) {
    warning("Column \"", st, "\" (`st`): ", length(mixed), " sequence ",
            "types carry more than one allele profile (", st, " ",
            show_some(st_map[mixed + 1L]), "); the model describes each ",
            "type by the profile of its first isolate.", call. = FALSE)
  }
  list(alleles = alleles, allele_maps = allele_maps, st_map = st_map,
       type = type)
}

#' @export
print.tarnwick_isolates <- function(x, ...) {
  cat("Isolate table: ", nrow(x$table), " isolates typed at ",
      length(x$loci), " loci, ", length(unique(x$table[, "st"])),
      " distinct types\n", sep = "")
  cat("  human cases (", quote_labels(x$human_label), "): ", x$counts[1L],
      "\n", sep = "")
  cat("  sources (isolates / distinct types): ",
      paste0(x$sources, " ", x$counts[-1L], " / ", x$source_types,
             collapse = ", "), "\n", sep = "")
  invisible(x)
}

# The locus columns as names, from names or positions.
resolve_loci <- function(data, loci) {
  if (is.numeric(loci)) {
    bad <- loci[is.na(loci) | loci < 1 | loci > ncol(data) | loci != round(loci)]
    if (length(bad)) {
      stop_arg("`loci` holds column positions that `data` does not have: ",
               show_some(bad), ".")
    }
    positions <- loci
    loci <- names(data)[loci]
    # A column without a name cannot be looked up by it.
    unnamed <- positions[is.na(loci) | !nzchar(loci)]
    if (length(unnamed)) {
      stop_arg("`loci` takes columns without a name: positions ",
               show_some(unnamed), " of `data`; give every locus column a ",
               "name.")
    }
  }
  if (!is.character(loci) || length(loci) == 0L || anyNA(loci)) {
    stop_arg("`loci` must name at least one locus column of `data`.")
  }
  if (any(!nzchar(loci))) {
    stop_arg("`loci` holds an empty column name; give every locus column a ",
             "name.")
  }
  unknown <- setdiff(loci, names(data))
  if (length(unknown)) {
    stop_arg("`loci` names columns that `data` does not have: ",
             show_some(quote_labels(unknown)), ".")
  }
  for (column in loci) {
    if (!is.atomic(data[[column]])) {
      stop_arg("Locus column \"", column, "\" must hold allele calls ",
               "(numbers or strings).")
    }
  }
  loci
}

check_column <- function(data, column, arg) {
  if (!column %in% names(data)) {
    stop_arg("`", arg, "` names column \"", column, "\", which `data` does ",
             "not have.")
  }
  if (!is.atomic(data[[column]])) {
    stop_arg("Column \"", column, "\" (`", arg, "`) must hold labels ",
             "(numbers or strings).")
  }
  invisible(column)
}

# Columns that the data names more than once: a data frame allows it, but
# `data[[name]]` would silently take the first of them.
check_unique_columns <- function(data, columns, arg) {
  repeated <- unique(columns[columns %in% names(data)[duplicated(names(data))]])
  if (length(repeated)) {
    stop_arg("`", arg, "` has more than one column named ",
             show_some(quote_labels(repeated)), "; give the columns unique ",
             "names.")
  }
  invisible(columns)
}

# Labels that differ only in spaces around them would become separate groups
# (a stray "Human " a source of its own), so they stop; labels that differ
# only in case are more likely meant apart, and draw a warning.
check_label_spelling <- function(labels, column) {
  trimmed <- trimws(labels)
  spaced <- labels[trimmed %in% trimmed[duplicated(trimmed)]]
  if (length(spaced)) {
    stop_arg("Column \"", column, "\" has labels that differ only in spaces ",
             "around them: ", show_some(quote_labels(spaced)), ". Trim them ",
             "(trimws()) so that each group has one label.")
  }
  lower <- tolower(trimmed)
  cased <- labels[lower %in% lower[duplicated(lower)]]
  if (length(cased)) {
    warning("Column \"", column, "\" has labels that differ only in case: ",
            show_some(quote_labels(cased)), "; they are taken as different ",
            "groups.", call. = FALSE)
  }
  invisible(labels)
}

# The isolates of `data` left out of the table, counted per label (in order
# of first appearance) with the reason, for reports of a fit.
dropped_isolates <- function(labels, keep) {
  left_out <- as.character(labels)[!keep]
  counts <- table(factor(left_out, levels = unique(left_out)))
  data.frame(label = names(counts), reason = rep("missing call", length(counts)),
             isolates = as.vector(counts), stringsAsFactors = FALSE)
}

# The labels of a `source` column as text. NaN is a missing label, as NA is
# (as.character() would make it the label "NaN", a source of its own).
source_labels <- function(labels) {
  text <- as.character(labels)
  if (is.double(labels)) text[is.nan(labels)] <- NA_character_
  text
}

# The checks of the labels that every entry point makes the same way
# (fit_island(), self_attribution(), the command line): a human label that
# does not occur is a typo, which would otherwise make the human cases a
# source or leave no case to attribute.
check_human_label <- function(label_text, human, source) {
  if (!human %in% label_text) {
    stop_arg("The human label ", quote_labels(human), " (`human`) does not ",
             "occur in column \"", source, "\"; its labels are ",
             show_some(quote_labels(unique(label_text[!is.na(label_text)]))),
             ".")
  }
  invisible(human)
}

# Every source needs two isolates: the likelihood of a source scores each
# isolate against the rest of its own population, which is empty for a
# source of one. `counts` are the isolates per source, named by source.
check_source_sizes <- function(counts, source) {
  small <- names(counts)[counts < 2L]
  if (length(small)) {
    stop_arg("Every source needs at least two isolates; ",
             show_some(quote_labels(small)), " in column \"", source,
             "\" has fewer.")
  }
  invisible(counts)
}

# Which calls of the `typed` columns (st, then loci) are missing: NA or NaN,
# or one of the codes of `missing`; one row per row of `data`.
missing_calls <- function(data, typed, missing) {
  codes <- as.character(missing[!is.na(missing)])
  is_missing <- vapply(typed, function(column) {
    value <- data[[column]]
    is.na(value) | as.character(value) %in% codes
  }, logical(nrow(data)))
  dim(is_missing) <- c(nrow(data), length(typed))
  is_missing
}

# Stops at isolates with missing calls, naming the first column and its
# rows (`rows`: their row numbers in the caller's data), or with
# `drop_missing` says how many are left out from each group, the groups in
# `order` and each isolate counted under its own label. The message has
# class "tarnwick_dropped_message", so that callers that build several
# tables from one data set can show it once.
report_missing_calls <- function(is_missing, typed, label_text, order,
                                 drop_missing, rows = seq_len(nrow(is_missing))) {
  keep <- rowSums(is_missing) == 0L
  if (all(keep)) return(invisible(keep))
  if (!drop_missing) {
    first <- which(colSums(is_missing) > 0L)
    others <- length(first) - 1L
    stop_arg("Column \"", typed[first[1]], "\" has missing calls in rows ",
             show_some(rows[is_missing[, first[1]]]),
             if (others > 0L) paste0(" (and ", others, " more columns have ",
                                     "missing calls)"),
             ". Use `drop_missing = TRUE` to leave those isolates out.")
  }
  dropped <- table(factor(label_text[!keep], levels = order))
  dropped <- dropped[dropped > 0]
  text <- paste0("Dropped ", sum(!keep), " isolates with missing calls: ",
                 paste(names(dropped), dropped, sep = " ", collapse = ", "),
                 ".\n")
  message(structure(class = c("tarnwick_dropped_message", "message",
                              "condition"),
                    list(message = text, call = NULL)))
  invisible(keep)
}
