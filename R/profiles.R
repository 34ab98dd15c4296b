#' Join an isolate list to a sequence type profile table
#'
#' Typing databases such as PubMLST and BIGSdb keep the isolates apart from
#' the allele profiles: an isolate list gives each isolate's sequence type
#' (ST), and a profile table gives each ST's allele at every locus. This
#' function puts the profile of its ST on every isolate, so that the result
#' can go to [island_isolates()] or [fit_island()] with the locus columns
#' as `loci`. The command-line tool's `--profiles` option does the same.
#'
#' An isolate whose ST is missing, or absent from the profile table, gets
#' missing calls at every locus, and a locus that the profile table leaves
#' empty (a blank or `NA` entry of a partly typed ST) is a missing call too:
#' [island_isolates()] then stops naming the rows, or with
#' `drop_missing = TRUE` leaves those isolates out and says how many it
#' dropped from each group.
#'
#' @param isolates A data frame with one row per isolate and a column of
#'   sequence types.
#' @param profiles A data frame of allele profiles, one row per sequence
#'   type: the sequence type in its first column, then one column per locus,
#'   as typing databases export them. Columns that are not loci, such as
#'   `clonal_complex`, are left out (see `loci`).
#' @param st The name of the sequence type column of `isolates`.
#' @param loci The locus columns of `profiles`, by name or position, in the
#'   order the model should use. By default every column but the first,
#'   except `clonal_complex`, `species`, `lineage` and `mlst_clade`, which
#'   typing databases add to their exports.
#'
#' @return `isolates` with the locus columns of `profiles` added after its
#'   own columns, rows in the order of `isolates` (row names dropped);
#'   missing calls are `NA`.
#' @seealso [island_isolates()], which makes the isolate table from the
#'   result.
#' @examples
#' profiles <- data.frame(ST = c(21, 45, 48), aspA = c(2, 4, 2),
#'                        glnA = c(1, 7, 4), clonal_complex = "ST-21 complex")
#' isolates <- data.frame(id = 1:5, ST = c(45, 21, 99, 21, 48),
#'                        host = c("Human", "Cattle", "Chicken", "Chicken",
#'                                 "Cattle"))
#' joined <- join_profiles(isolates, profiles, st = "ST")
#' joined
#' # ST 99 is not in the profile table: its calls are missing.
#' @export
join_profiles <- function(isolates, profiles, st = "ST", loci = NULL) {
  if (!is.data.frame(isolates)) {
    stop_arg("`isolates` must be a data frame with one row per isolate.")
  }
  if (!is.data.frame(profiles) || ncol(profiles) < 2L) {
    stop_arg("`profiles` must be a data frame with the sequence type in its ",
             "first column and one column per locus.")
  }
  check_string(st, "st")
  key <- names(profiles)[1L]
  if (!st %in% names(isolates)) {
    stop_arg("The isolate list has no column \"", st, "\" to join the ",
             "profiles on; name its sequence type column with `st`.")
  }
  loci <- profile_loci(profiles, loci)
  if (key %in% loci) {
    stop_arg("`loci` includes \"", key, "\", the sequence type column of ",
             "the profile table.")
  }
  clash <- intersect(loci, names(isolates))
  if (length(clash)) {
    stop_arg("Column ", show_some(quote_labels(clash)), " is in the isolate ",
             "list and in the profile table.")
  }
  if (anyDuplicated(profiles[[key]])) {
    stop_arg("The profile table lists sequence type ",
             profiles[[key]][anyDuplicated(profiles[[key]])], " more than once.")
  }
  calls <- profiles[profile_rows(isolates, profiles, st), loci, drop = FALSE]
  calls[] <- lapply(calls, blank_as_missing)
  joined <- cbind(isolates, calls)
  rownames(joined) <- NULL
  joined
}

# The row of the profile table that holds each isolate's sequence type (NA
# where it holds none).
profile_rows <- function(isolates, profiles, st) {
  match(isolates[[st]], profiles[[1L]])
}

# The locus columns of a profile table, from names, positions or, without
# either, every column but the sequence type and the database's extras.
profile_loci <- function(profiles, loci) {
  if (is.null(loci)) {
    extras <- c("clonal_complex", "species", "lineage", "mlst_clade")
    loci <- names(profiles)[-1L]
    return(loci[!tolower(loci) %in% extras])
  }
  resolve_loci(profiles, loci, "the profile table")
}

# Allele calls with the blank entries of a partly typed profile as NA.
blank_as_missing <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  if (is.character(x)) x[!is.na(x) & !nzchar(trimws(x))] <- NA
  x
}
