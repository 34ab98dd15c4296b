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
#' @section mlst_isolates and mlst_profiles:
#' A simulated 7-locus MLST study of *Campylobacter*, in the two files that
#' a typing database gives: `mlst_isolates` (CSV, 1,200 rows: `isolate`,
#' `ST`, `source` -- `Human`, `Chicken`, `Cattle`, `Sheep`, `Wild bird` or
#' `Water` -- and `year`) and `mlst_profiles` (tab-separated, as PubMLST
#' exports it: `ST`, the loci `aspA`, `glnA`, `gltA`, `glyA`, `pgm`, `tkt`,
#' `uncA` and `clonal_complex`). The isolates are simulated: each source
#' draws its STs from a few clonal complexes, and the 330 human cases come
#' from the sources in the shares Chicken 55%, Cattle 20%, Sheep 10%, Water
#' 10%, Wild bird 5%. The profiles are real *C. jejuni*/*C. coli* MLST
#' profiles of PubMLST (<https://pubmlst.org/campylobacter>), except that
#' STs 42 and 852 have one locus left blank, so that partly typed isolates
#' occur. The script `tools/make-mlst-example.R` of the package's sources
#' made both files.
#'
#' @param name Name of the data set, or `NULL` for the names of all.
#' @return The path of the file, or a character vector of data set names.
#' @examples
#' tarnwick_example()
#' cgf <- read.csv(tarnwick_example("alberta_cgf40"))
#' table(cgf$source)
#' isolates <- read.csv(tarnwick_example("mlst_isolates"))
#' profiles <- read.delim(tarnwick_example("mlst_profiles"), colClasses = "character")
#' head(merge(isolates, profiles, by = "ST"))
#' @export
tarnwick_example <- function(name = NULL) {
  files <- list.files(system.file("extdata", package = "tarnwick"),
                      pattern = "\\.(csv|tsv)$")
  available <- sub("\\.(csv|tsv)$", "", files)
  if (is.null(name)) return(available)
  check_string(name, "name")
  if (!name %in% available) {
    stop_arg("`name` must be one of ", paste(quote_labels(available),
                                             collapse = ", "),
             ", not ", quote_labels(name), ".")
  }
  system.file("extdata", files[match(name, available)], package = "tarnwick",
              mustWork = TRUE)
}
