# The results of an attribution case by case: for every human case the
# probability of each source, with its interval, and whether its profile was
# seen among the sources at all. attribute_cases() collects them level by
# level with a tracker while the shares are sampled; case_probabilities()
# gives them to the user as one table.

#' Probability of each source for each human case
#'
#' For every human case, the posterior probability that it came from each
#' source, with a 95% credible interval, and whether its allele profile was
#' seen among the source isolates at all.
#'
#' At each posterior draw the probability that a case came from source
#' \eqn{j} is the share of \eqn{j} times the case's likelihood under it,
#' normalised over the sources; the mean is taken over every draw (and so
#' over the genotype iterations), the interval from its 2.5% and 97.5%
#' quantiles. The quantiles are read from at most 1,000 evenly spaced draws
#' of each covariate level (fewer for a level with so many distinct profiles
#' that those draws would take more than about 24 MB), so that memory stays
#' small: the probabilities are worked out once per distinct allele profile,
#' which is all a case's likelihood depends on. With grouped sources (the
#' `groups` of [attribute_cases()]) a group's probability is the sum of its
#' members' at every draw.
#'
#' A case is `novel` when its profile equals no source type's profile; its
#' probabilities then rest on the model's mutation and recombination alone,
#' and a case far from every source type (large `differing_loci`) can still
#' get a high probability for one source because the others are even less
#' likely. Read such cases with care.
#'
#' @param x An attribution from [attribute_cases()].
#'
#' @return A data frame of class `"tarnwick_case_probabilities"`, one row per
#'   human case in the order of the fit's `humans`: the case's columns from
#'   the data (renamed with a `case_` prefix where a name clashes with the
#'   columns below), `profile` (the number of the case's distinct allele
#'   profile among the cases, in order of first appearance), then for every
#'   source its mean probability (a column
#'   named by the source) and the interval (`<source>_lower`,
#'   `<source>_upper`), `novel` (`TRUE` where the profile equals no source
#'   type's, `NA` for a fit without its isolate table) and `differing_loci`
#'   (the fewest loci at which the profile differs from a source type, 0
#'   when it is not novel). [plot()][plot.tarnwick_case_probabilities] draws
#'   it as a heatmap.
#' @examples
#' # Human cases look like cattle isolates three times as often as chicken ones.
#' isolates <- data.frame(
#'   host = rep(c("Cattle", "Chicken", "Human"), each = 12),
#'   period = rep(c("2004-2010", "2011-2018"), 18),
#'   a = c(rep(1:2, 6), rep(3:4, 6), rep(c(1, 2, 1, 3), 3)),
#'   b = c(rep(1:3, 4), rep(4:6, 4), rep(1:4, 3)),
#'   c = c(rep(1, 12), rep(2, 12), rep(c(1, 1, 1, 2), 3))
#' )
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b", "c"), chains = 2, samples = 20,
#'                   burnin = 20, thin = 10, seed = 1)
#' shares <- attribute_cases(fit, seed = 1)
#' p <- case_probabilities(shares)
#' head(p)
#' table(most_probable = shares$sources[max.col(p[shares$sources])],
#'       novel = p$novel)
#' @export
case_probabilities <- function(x) {
  check_attribution(x)
  validate_attribution_cases(x)
  sources <- x$sources
  mean <- x$case_probabilities
  values <- vector("list", 3L * length(sources))
  names(values) <- c(rbind(sources, paste0(sources, "_lower"),
                           paste0(sources, "_upper")))
  for (j in seq_along(sources)) {
    values[[3L * j - 2L]] <- unname(mean[, j])
    values[[3L * j - 1L]] <- unname(x$case_intervals$lower[, j])
    values[[3L * j]] <- unname(x$case_intervals$upper[, j])
  }
  results <- c(list(profile = x$case_profile), values, as.list(x$novelty))
  cases <- x$humans
  if (is.null(cases)) cases <- data.frame(row.names = seq_len(nrow(mean)))
  names(cases) <- case_column_names(names(cases), names(results))
  out <- cbind(cases, as.data.frame(results, optional = TRUE))
  class(out) <- c("tarnwick_case_probabilities", "data.frame")
  attr(out, "sources") <- sources
  out
}

# Names for the columns of the cases beside the `taken` columns of the
# results: a name already used (by the results or by an earlier column of
# the cases) gets "case_" in front until it is free, so that no two columns
# share a name and `p$Cattle` is always the probability.
case_column_names <- function(names, taken) {
  out <- character(length(names))
  for (k in seq_along(names)) {
    name <- names[k]
    while (name %in% c(taken, out[seq_len(k - 1L)])) name <- paste0("case_", name)
    out[k] <- name
  }
  out
}

# Rows of per-case results keep the names of their probability columns, so
# that a subset of the cases can still be plotted.
#' @export
`[.tarnwick_case_probabilities` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) {
    attr(out, "sources") <- intersect(attr(x, "sources"), names(out))
  }
  out
}

# For every human case, whether its allele profile equals that of no source
# type, and the fewest loci at which it differs from a source type. A case
# the sources never showed is attributed by the model's mutation and
# recombination alone, which the reader of per-case results should know.
# One distinct profile at a time against all types, so that memory stays at
# one loci x types table. NA for a fit without its isolate table.
case_novelty <- function(fit) {
  n <- nrow(fit$humans)
  table <- fit$isolates$table
  if (is.null(table) || length(fit$case_profile) != n) {
    return(data.frame(novel = rep(NA, n), differing_loci = rep(NA_integer_, n)))
  }
  group <- table[, ncol(table)]
  loci <- seq(2L, ncol(table) - 1L)
  humans <- table[group == 0L, loci, drop = FALSE]
  profile_case <- match(seq_len(max(fit$case_profile)), fit$case_profile)
  humans <- humans[profile_case, , drop = FALSE]
  # A type is described by the profile of its first isolate, as the model
  # describes it; one column per type, so that a profile recycles down it.
  types <- unique(table[group > 0L, 1L])
  known <- t(table[match(types, table[, 1L]), loci, drop = FALSE])
  nearest <- vapply(seq_len(nrow(humans)), function(i) {
    min(colSums(known != humans[i, ]))
  }, numeric(1))
  nearest <- as.integer(nearest)[fit$case_profile]
  data.frame(novel = nearest > 0L, differing_loci = nearest)
}

# A tracker of the posterior of p(source | case) over the share draws of
# one level: its mean over every draw, and its 2.5% and 97.5% quantiles
# over at most `most` evenly spaced draws (`kept`), fewer when the level has
# so many profiles that keeping those draws would take more than `budget`
# numbers. The work is per distinct profile (cases with the same profile
# have the same likelihoods), so memory follows the profiles, not the cases
# times the draws. `members` lists the sources summed into each reported
# source (one each without groups).
case_tracker <- function(cases, members, total, most = 1000L, budget = 3e6) {
  profiles <- unique(cases)
  n <- length(profiles)
  G <- length(members)
  kept <- max(1L, min(total, most, floor(budget / (n * G))))
  keep <- unique(round(seq(1, total, length.out = kept)))
  list(cases = cases, first_case = match(profiles, cases),
       case_of = match(cases, profiles), members = members, total = total,
       keep = keep, kept = length(keep),
       # One profiles x sources matrix per kept draw; filling a list slot
       # does not copy the others, as filling a slice of one large array
       # would.
       store = vector("list", length(keep)),
       probability_sum = matrix(0, n, G))
}

# The tracker with the share draws numbered from `first` on added, for the
# likelihoods of one genotype iteration (`args` of shares_routine_args()).
track_cases <- function(tracker, args, shares, first) {
  rows <- args$case_row[tracker$first_case]
  l <- args$rows
  m <- nrow(l)
  block <- matrix(0, m, length(tracker$members))
  for (r in seq_len(nrow(shares))) {
    a <- l + rep(log(shares[r, ]), each = m)
    a <- a - a[cbind(seq_len(m), max.col(a, "first"))]
    e <- exp(a)
    p <- sum_columns(e / rowSums(e), tracker$members)
    block <- block + p
    slot <- match(first + r - 1L, tracker$keep)
    if (!is.na(slot)) tracker$store[[slot]] <- p[rows, , drop = FALSE]
  }
  tracker$probability_sum <- tracker$probability_sum + block[rows, , drop = FALSE]
  tracker
}

# The mean and the interval of every case, from a tracker that has seen
# every draw.
tracked_cases <- function(tracker) {
  n <- nrow(tracker$probability_sum)
  G <- length(tracker$members)
  lower <- upper <- matrix(NA_real_, n, G)
  for (g in seq_len(G)) {
    draws <- vapply(tracker$store, function(m) m[, g], numeric(n))
    dim(draws) <- c(n, length(tracker$store))
    q <- apply(draws, 1L, stats::quantile, probs = c(0.025, 0.975),
               names = FALSE)
    lower[, g] <- q[1L, ]
    upper[, g] <- q[2L, ]
  }
  case_of <- tracker$case_of
  list(mean = (tracker$probability_sum / tracker$total)[case_of, , drop = FALSE],
       lower = lower[case_of, , drop = FALSE],
       upper = upper[case_of, , drop = FALSE],
       quantile_draws = length(tracker$keep))
}

# A single source explains every case with certainty.
certain_cases <- function(tracker) {
  one <- matrix(1, length(tracker$cases), 1L)
  list(mean = one, lower = one, upper = one, quantile_draws = tracker$total)
}
