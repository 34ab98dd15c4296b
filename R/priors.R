# The priors of the island model's raw parameters and the designs that turn
# the coefficients into the probabilities of each source: what a fit is
# given besides the data, checked here once for fit_island() and kept in
# the fit for update().

#' Prior distributions of the island model
#'
#' The sampler works with positive raw parameters that carry independent
#' Gamma priors with scale 1; this function sets their shapes.
#'
#' * `migration`: the shape of each raw migration weight. The weights of one
#'   source are normalised to the shares of the source populations among the
#'   ancestors of its isolates, so the shares of each source follow a
#'   Dirichlet distribution with this parameter; the default 1 makes them
#'   uniform on the simplex.
#' * `mutation`: two shapes, for the coefficient of "new allele" and for that
#'   of "no new allele". With the `"per_source"` design the probability that a
#'   locus of a source carries a new allele follows a Beta distribution with
#'   these two parameters; the default `c(1, 1)` makes it uniform on (0, 1).
#' * `recombination`: the same for the probability that an allele that is
#'   not new is drawn from the allele pool rather than inherited from the
#'   ancestor; by default uniform as well.
#'
#' With the `"shared"` design the same holds for the one probability shared
#' by all sources. With a general design each probability is a ratio of sums
#' of the Gamma coefficients, which the shapes still steer.
#'
#' @param migration Gamma shape of the raw migration weights, one positive
#'   number.
#' @param mutation Gamma shapes of the mutation coefficients, two positive
#'   numbers: "new allele", then "no new allele".
#' @param recombination Gamma shapes of the recombination coefficients, two
#'   positive numbers: "from the pool", then "inherited".
#'
#' @return An object of class `"tarnwick_priors"`, a list with the three
#'   elements, for [fit_island()].
#' @examples
#' island_priors()
#' # A priori mutation is rare: Beta(1, 9), mean 0.1.
#' island_priors(mutation = c(1, 9))
#' @export
island_priors <- function(migration = 1, mutation = c(1, 1),
                          recombination = c(1, 1)) {
  structure(
    list(
      migration = check_shape(migration, "migration", 1L),
      mutation = check_shape(mutation, "mutation", 2L),
      recombination = check_shape(recombination, "recombination", 2L)
    ),
    class = "tarnwick_priors"
  )
}

# Gamma shapes that can start a chain. Below a shape of about 0.006 a draw
# of the starting state is 0 in double precision more than once in a
# hundred times (P(X < 2^-1074) is about 2^(-1074 a) / Gamma(a + 1)), and a
# source whose weights are all 0 has shares 0/0; above 1e300 the sums of the
# draws overflow. Either way the chain would carry NaN from the start.
check_shape <- function(x, arg, length) {
  x <- check_positive(x, arg, length)
  underflow <- exp(x * -1074 * log(2) - lgamma(x + 1))
  if (any(underflow > 0.01)) {
    stop_arg("`", arg, "` must hold shapes of at least 0.0062, not ",
             paste(format(x), collapse = ", "), ": a Gamma draw of shape ",
             format(min(x)), " is 0 in double precision with probability ",
             sprintf("%.2g", max(underflow)), ", which makes the starting ",
             "state 0/0.")
  }
  if (any(x > 1e300)) {
    stop_arg("`", arg, "` must hold shapes of at most 1e300, not ",
             paste(format(x), collapse = ", "), ": the sums of such Gamma ",
             "draws overflow to infinity.")
  }
  x
}

#' @export
print.tarnwick_priors <- function(x, ...) {
  cat("Gamma shapes (scale 1) of the island model's raw parameters\n")
  cat("  migration weights:            ", format(x$migration), "\n")
  cat("  mutation (new, not new):      ",
      paste(format(x$mutation), collapse = ", "), "\n")
  cat("  recombination (pool, inherit):",
      paste(format(x$recombination), collapse = ", "), "\n")
  invisible(x)
}

# The priors as a checked "tarnwick_priors" object.
as_priors <- function(priors) {
  if (inherits(priors, "tarnwick_priors")) {
    return(do.call(island_priors, unclass(priors)))
  }
  if (!is.list(priors) || is.null(names(priors)) ||
      !all(names(priors) %in% c("migration", "mutation", "recombination"))) {
    stop_arg("`priors` must come from island_priors() or be a list with ",
             "elements among `migration`, `mutation` and `recombination`.")
  }
  do.call(island_priors, priors)
}

# A design matrix with one row per source, from its name or a matrix.
island_design <- function(design, sources, arg) {
  ng <- length(sources)
  if (is.character(design)) {
    if (length(design) != 1L || !design %in% c("per_source", "shared")) {
      stop_arg("`", arg, "` must be \"per_source\", \"shared\" or a numeric ",
               "matrix with one row per source.")
    }
    if (design == "per_source") {
      return(matrix(diag(1, ng), ng, ng, dimnames = list(sources, sources)))
    }
    return(matrix(1, ng, 1L, dimnames = list(sources, "shared")))
  }
  if (!is.matrix(design) || !is.numeric(design)) {
    stop_arg("`", arg, "` must be \"per_source\", \"shared\" or a numeric ",
             "matrix with one row per source.")
  }
  if (nrow(design) != ng || ncol(design) < 1L) {
    stop_arg("The `", arg, "` design must have one row per source (", ng,
             ": ", paste(sources, collapse = ", "), ") and at least one ",
             "column; it is ", nrow(design), " x ", ncol(design), ".")
  }
  if (!is.null(rownames(design))) {
    if (!setequal(rownames(design), sources) || anyDuplicated(rownames(design))) {
      stop_arg("The row names of the `", arg, "` design must be the sources ",
               paste(sources, collapse = ", "), ".")
    }
    design <- design[sources, , drop = FALSE]
  }
  if (anyNA(design) || any(!is.finite(design)) || any(design < 0)) {
    stop_arg("The `", arg, "` design must hold non-negative finite numbers.")
  }
  empty <- rowSums(design) == 0
  if (any(empty)) {
    stop_arg("Every row of the `", arg, "` design needs a positive entry; ",
             "the rows of ", paste(sources[empty], collapse = ", "),
             " are all zero.")
  }
  storage.mode(design) <- "double"
  design <- rescale_extreme_rows(design)
  dimnames(design) <- list(sources, if (is.null(colnames(design))) {
    paste0("coefficient", seq_len(ncol(design)))
  } else {
    colnames(design)
  })
  design
}

# A probability is the ratio of a design row times the coefficients of one
# kind to the row times the sums of both, so scaling a row leaves it
# unchanged. Rows whose largest entry is so large or so small that the
# products overflow or underflow are scaled by a power of two to a largest
# entry in [1, 2): the scaling is exact, so where the products were finite
# every number stays as it was.
rescale_extreme_rows <- function(design) {
  largest <- apply(design, 1L, max)
  extreme <- largest > 2^500 | largest < 2^-500
  for (r in which(extreme)) {
    # In two factors, since 2^1030 itself would overflow.
    e <- -floor(log2(largest[r]))
    design[r, ] <- design[r, ] * 2^(e %/% 2) * 2^(e - e %/% 2)
  }
  design
}
