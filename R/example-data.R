#' Example data shipped with the package
#'
#' Returns the path of an example data file, or the names of the available
#' ones.
#'
#' @section alberta_cgf40:
#' *Campylobacter jejuni* isolates from southern Alberta, Canada, 2004 to
#' 2018, typed by comparative genomic fingerprinting at 40 loci; each locus
#' is coded 0 (gene absent) or 1 (present), with `"?"` where the call is
#' missing. A CSV file of 7,952 rows with the columns `isolate` (isolate
#' id), `source` (`Human`, `Cattle`, `Chicken` or `Water`), `year`, and the
#' 40 loci `cj0008` to `cj1727`. There are 2,547 human cases, 2,911 cattle,
#' 1,756 chicken and 738 water isolates; 81 isolates have at least one
#' missing call. About 1,700 distinct profiles occur among the sources.
#'
#' Taken from the data sheet `data/SWA_data_for_attribution.xlsx` of the
#' public repository hetmanb/CampySA_SWA (commit f839f97), converted to CSV
#' without its cluster ids and attribution results. Copyright (c) 2022 Ben
#' Hetman, MIT licence; the licence text is in the file
#' `LICENSE-alberta_cgf40` beside the data
#' (`system.file("extdata", "LICENSE-alberta_cgf40", package = "tarnwick")`).
#'
#' @param name Name of the data set, or `NULL` for the names of all.
#' @return The path of the file, or a character vector of data set names.
#' @examples
#' tarnwick_example()
#' cgf <- read.csv(tarnwick_example("alberta_cgf40"))
#' table(cgf$source)
#' @export
tarnwick_example <- function(name = NULL) {
  files <- list.files(system.file("extdata", package = "tarnwick"),
                      pattern = "\\.csv$")
  available <- sub("\\.csv$", "", files)
  if (is.null(name)) return(available)
  check_string(name, "name")
  if (!name %in% available) {
    stop_arg("`name` must be one of ", paste(quote_labels(available),
                                             collapse = ", "),
             ", not ", quote_labels(name), ".")
  }
  system.file("extdata", paste0(name, ".csv"), package = "tarnwick",
              mustWork = TRUE)
}
