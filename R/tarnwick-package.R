#' tarnwick: source attribution of human infections from sequence types
#'
#' Fits an island model of the source populations of a bacterial infection
#' to multilocus sequence typing data by Markov chain Monte Carlo, and
#' attributes human cases to those sources.
#'
#' @keywords internal
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
