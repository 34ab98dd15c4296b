#' Attribute human cases to their sources
#'
#' Estimates the share of human cases that each source explains, with its
#' uncertainty, from a fit of the island model: one vector of shares for all
#' cases, or one per level of a covariate.
#'
#' At every recorded iteration of the genotype model the fit holds the
#' log-likelihood of each human case under each source. Given those, the
#' cases of one covariate level are a mixture: a case comes from source
#' \eqn{j} with probability \eqn{\pi_j}, so its likelihood is
#' \eqn{\sum_j \pi_j L_j}. The posterior of the shares \eqn{\pi} is sampled
#' by random-walk Metropolis on the log-odds \eqn{\log(\pi_j / \pi_S)}
#' against the last source, with `draws` draws kept at every recorded
#' genotype iteration (of every chain), each `thin` steps apart, and the
#' sampler warm-started from its state at the previous iteration. Pooling
#' these draws over the genotype iterations gives intervals that carry the
#' uncertainty of both stages: of the source populations' model and of the
#' mixture. Cases with identical likelihood rows are evaluated once, with
#' their count.
#'
#' Before the first kept draw of each genotype chain the sampler runs
#' `burnin` steps; in the first chain these steps also tune the proposal
#' (its covariance from the steps so far, its scale towards an acceptance
#' rate of about 0.3), which is then kept fixed. Each covariate level gets a
#' sampler of its own; levels share nothing but the genotype iterations.
#'
#' The prior is a Dirichlet distribution on the shares, carried over to the
#' log-odds with its Jacobian, so it says the same thing about every source
#' whichever one is last. A concentration of 1 (the default) is flat over all
#' share vectors; larger values pull the shares towards equal shares, values
#' below 1 towards a few dominant sources. A vector gives each source its own
#' concentration (a prior count of cases, roughly).
#'
#' @section Grouped sources:
#' Grouping sources after the fit, with `groups`, sums their shares: the
#' island model still describes each fitted source as a population of its
#' own, and the group's share is the posterior of the sum. Merging the
#' sources in the data before fitting is a different model, with one
#' population (one allele pool, one mutation and recombination rate, one set
#' of migration weights) in place of several, and it generally gives a
#' different answer; how the sources are split is part of the model. The
#' prior stays on the fitted sources, so a group of two sources starts with
#' the concentration of both.
#'
#' @param fit A fit of the island model, from [fit_island()].
#' @param covariate `NULL` (one set of shares for all cases), the name of a
#'   column of `fit$humans`, several such names (their combinations form the
#'   levels), a vector or factor with one entry per human case in the order
#'   of `fit$humans`, or a data frame of such columns. The levels of a factor
#'   keep their order (unused levels are dropped); other values are sorted.
#'   Missing values are not allowed: keep them as a level of their own with
#'   [addNA()] (shown as `"(missing)"`) or leave those cases out.
#' @param groups `NULL`, or a named list of sources to report together, such
#'   as `list(Livestock = c("Cattle", "Chicken"))`: the shares of the named
#'   sources are summed draw by draw (in the shares, the summary, the plot
#'   and [case_probabilities()]); sources named in no group are reported as
#'   they are. A source may be in one group only.
#' @param prior Concentration of the Dirichlet prior on the shares of the
#'   fitted sources (before any grouping): one positive number for all
#'   sources, or one per source, named by source or in the order of the
#'   sources.
#' @param draws Posterior draws of the shares kept at every recorded
#'   genotype iteration. The result keeps every draw, so its size is
#'   checked before sampling starts: past 4 GiB (8 bytes times the draws
#'   times the recorded iterations times the fitted sources plus the
#'   reported sources of every covariate level) it stops with a message
#'   giving the size and the most `draws` that fit.
#' @param thin Metropolis steps per kept draw.
#' @param burnin Metropolis steps before the first kept draw of each
#'   genotype chain.
#' @param seed Seed of the random numbers. With a seed, the session's random
#'   number stream is left exactly as it was, and the same seed gives the
#'   same result. With `NULL`, one number is drawn from the session's stream
#'   to make the seed, which is kept in the result.
#'
#' @return An object of class `"tarnwick_attribution"`. Use [summary()] for
#'   the table of shares, [plot()] for a figure, [share_draws()] (or
#'   `posterior::as_draws()`) for the posterior draws of the shares, and
#'   [case_probabilities()] for the probability of each source for each case.
#'
#' @seealso [self_attribution()] for how well the model recovers the source
#'   of isolates of known origin.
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
#' shares
#' by_period <- attribute_cases(fit, covariate = "period", seed = 1)
#' summary(by_period)
#' # Cattle and chicken reported together.
#' attribute_cases(fit, groups = list(Livestock = c("Cattle", "Chicken")),
#'                 seed = 1)
#' @export
attribute_cases <- function(fit, covariate = NULL, groups = NULL, prior = 1,
                            draws = 5L, thin = 2L, burnin = 1000L,
                            seed = NULL) {
  hum_lik <- attribution_hum_lik(fit)
  warn_unconverged(fit)
  fitted <- fit$sources
  grouping <- attribution_levels(covariate, fit$humans,
                                 deparse1(substitute(covariate)))
  reported <- attribution_groups(groups, fitted)
  sources <- names(reported)
  alpha <- attribution_prior(prior, fitted)
  draws <- check_count(draws, "draws", lower = 1)
  thin <- check_count(thin, "thin", lower = 1)
  burnin <- check_count(burnin, "burnin", lower = 0)
  seed <- resolve_seed(seed)
  members <- lapply(reported, match, fitted)

  levels <- levels(grouping$case_level)
  # Sized before the sampling starts, which for a size past the bound would
  # run for minutes and then fail to allocate.
  check_attribution_size(sum(vapply(hum_lik, stored_draws, 1L)), draws,
                         length(fitted), length(sources), length(levels))
  runs <- with_seed(seed, lapply(levels, function(level) {
    cases <- which(grouping$case_level == level)
    shares_sampler(hum_lik, fit$case_profile[cases], alpha, draws = draws,
                   thin = thin, burnin = burnin, members = members)
  }))
  names(runs) <- levels

  case_names <- if (.row_names_info(fit$humans) > 0L) rownames(fit$humans)
  per_case <- lapply(c(mean = "mean", lower = "lower", upper = "upper"),
                     function(part) {
    m <- matrix(NA_real_, nrow(fit$humans), length(sources),
                dimnames = list(case_names, sources))
    for (level in levels) {
      m[grouping$case_level == level, ] <- runs[[level]]$cases[[part]]
    }
    m
  })
  shares <- lapply(runs, function(run) {
    grouped <- sum_columns(run$shares, members)
    colnames(grouped) <- sources
    grouped
  })
  structure(list(
    sources = sources,
    fitted_sources = fitted,
    groups = reported,
    human_label = fit$human_label,
    covariate = grouping$name,
    levels = levels,
    cases = c(table(grouping$case_level)),
    case_level = grouping$case_level,
    shares = shares,
    chain = runs[[1]]$chain,
    iteration = runs[[1]]$iteration,
    case_probabilities = per_case$mean,
    case_intervals = per_case[c("lower", "upper")],
    case_quantile_draws = min(vapply(runs, function(run) {
      run$cases$quantile_draws
    }, numeric(1))),
    humans = fit$humans,
    case_profile = fit$case_profile,
    novelty = case_novelty(fit),
    accept = vapply(runs, function(run) run$accept, numeric(1)),
    settings = list(prior = alpha, draws = draws, thin = thin,
                    burnin = burnin),
    seed = seed,
    call = match.call()
  ), class = "tarnwick_attribution")
}

# The reported sources: a named list giving the fitted sources summed into
# each, in the order of the first fitted source of each. Without groups every
# source reports itself.
attribution_groups <- function(groups, sources) {
  own <- stats::setNames(as.list(sources), sources)
  if (is.null(groups)) return(own)
  if (!is.list(groups) || length(groups) == 0L ||
      !all(vapply(groups, is.character, logical(1)))) {
    stop_arg("`groups` must be a named list of character vectors of source ",
             "names, such as list(Livestock = c(\"", sources[1L], "\", \"",
             sources[2L], "\")).")
  }
  names <- names(groups)
  if (is.null(names) || anyNA(names) || any(!nzchar(trimws(names)))) {
    stop_arg("Every element of `groups` needs a name: the name of the ",
             "merged source.")
  }
  if (anyDuplicated(names)) {
    stop_arg("`groups` names the group ", quote_labels(names[anyDuplicated(names)]),
             " more than once.")
  }
  named <- unlist(groups, use.names = FALSE)
  if (any(lengths(groups) == 0L) || anyNA(named)) {
    stop_arg("Every group of `groups` must name at least one source, with no ",
             "missing names.")
  }
  unknown <- setdiff(named, sources)
  if (length(unknown)) {
    stop_arg("`groups` names sources that the fit does not have: ",
             show_some(quote_labels(unique(unknown))), "; its sources are ",
             show_some(quote_labels(sources), 10L), ".")
  }
  twice <- unique(named[duplicated(named)])
  if (length(twice)) {
    stop_arg("`groups` puts ", show_some(quote_labels(twice)), " in more ",
             "than one group (or twice in one); each source can be counted ",
             "only once.")
  }
  ungrouped <- setdiff(sources, named)
  clash <- intersect(names, ungrouped)
  if (length(clash)) {
    stop_arg("The group name ", show_some(quote_labels(clash)), " in ",
             "`groups` is also a source left out of the groups; choose ",
             "another name.")
  }
  label <- sources
  for (g in names) label[sources %in% groups[[g]]] <- g
  reported <- unique(label)
  stats::setNames(lapply(reported, function(r) sources[label == r]), reported)
}

# The stored human likelihoods of a fit, one array of profiles x sources x
# draws per chain, after checking that they fit the cases and sources the
# fit names.
attribution_hum_lik <- function(fit) {
  validate_fit(fit)
  lapply(fit$chains, function(chain) chain$hum_lik)
}

# The covariate level of every case, and a name for the covariate.
attribution_levels <- function(covariate, humans, expression) {
  n <- nrow(humans)
  if (is.null(covariate)) {
    return(list(name = NULL, case_level = factor(rep("all cases", n))))
  }
  name <- expression
  if (is.character(covariate) && is.null(dim(covariate)) &&
      length(covariate) > 1L && length(covariate) != n &&
      any(covariate %in% names(humans))) {
    unknown <- setdiff(covariate, names(humans))
    if (length(unknown)) {
      stop_arg("`covariate` names columns that the human cases do not ",
               "have: ", show_some(quote_labels(unknown)), " (columns: ",
               show_some(names(humans), 8L), ").")
    }
  }
  if (is.character(covariate) && is.null(dim(covariate)) &&
      length(covariate) >= 1L && all(covariate %in% names(humans))) {
    if (anyDuplicated(covariate)) {
      stop_arg("`covariate` names column ",
               quote_labels(covariate[anyDuplicated(covariate)]), " more ",
               "than once; name each column once.")
    }
    check_unique_columns(humans, covariate, "fit$humans")
    name <- paste(covariate, collapse = " x ")
    covariate <- humans[covariate]
  } else if (is.character(covariate) && length(covariate) == 1L) {
    # With a single case a string could also be read as that case's level;
    # a misspelt column name is far likelier, so it stops either way.
    stop_arg("`covariate` ", quote_labels(covariate), " is not a column of ",
             "the human cases (columns: ", show_some(names(humans), 8L), ")",
             if (n == 1L) "; to give the level of the single case, pass a factor",
             ".")
  }
  if (is.data.frame(covariate)) {
    if (nrow(covariate) != n) {
      stop_arg("`covariate` has ", nrow(covariate), " rows; it needs one per ",
               "human case (", n, ").")
    }
    if (ncol(covariate) == 0L) stop_arg("`covariate` has no columns.")
    if (name == expression && ncol(covariate) > 1L) {
      name <- paste(names(covariate), collapse = " x ")
    }
    columns <- lapply(covariate, attribution_factor)
    level <- if (length(columns) == 1L) columns[[1]] else
      interaction(columns, drop = TRUE, lex.order = TRUE, sep = " / ")
  } else {
    if (!is.atomic(covariate) || !is.null(dim(covariate))) {
      stop_arg("`covariate` must be a column name, a vector with one entry ",
               "per human case, or a data frame.")
    }
    if (length(covariate) != n) {
      stop_arg("`covariate` has ", length(covariate), " entries; it needs ",
               "one per human case (", n, ").")
    }
    level <- attribution_factor(covariate)
  }
  missing <- which(is.na(level))
  if (length(missing) > 0L) {
    stop_arg("`covariate` is missing for ", length(missing), " cases (",
             "rows ", show_some(missing), "); give them a level of their ",
             "own or leave them out of the data.")
  }
  list(name = name, case_level = droplevels(level))
}

# A factor of levels. Missing values kept as a level of their own (as
# addNA() makes them) get the label "(missing)", since a level that is NA
# itself could not be looked up by name.
attribution_factor <- function(x) {
  # NaN is missing, as NA is: factor() would make it a level "NaN".
  if (is.double(x)) x[is.nan(x)] <- NA
  x <- if (is.factor(x)) droplevels(x) else factor(x)
  labels <- levels(x)
  if (anyNA(labels)) {
    if ("(missing)" %in% labels) {
      stop_arg("`covariate` has both missing values kept as a level and a ",
               "level \"(missing)\"; recode one of them.")
    }
    labels[is.na(labels)] <- "(missing)"
    x <- factor(as.integer(x), seq_along(labels), labels)
  }
  x
}

attribution_prior <- function(prior, sources) {
  if (!is.numeric(prior) || !(length(prior) %in% c(1L, length(sources)))) {
    stop_arg("`prior` must be one number or one per source (",
             length(sources), ").")
  }
  if (anyNA(prior) || any(!is.finite(prior)) || any(prior <= 0)) {
    stop_arg("`prior` must hold positive finite concentrations.")
  }
  # A named prior says which source gets which concentration, so it must
  # name every source exactly once; c(Cattle = 5) would otherwise give 5 to
  # all of them.
  if (!is.null(names(prior))) {
    if (length(prior) != length(sources) || anyDuplicated(names(prior)) ||
        !setequal(names(prior), sources)) {
      stop_arg("A named `prior` must give one concentration to each source, ",
               "by name: ", show_some(quote_labels(sources), 10L), "; it ",
               "names ", show_some(quote_labels(names(prior)), 10L), ".")
    }
    prior <- prior[sources]
  }
  stats::setNames(rep_len(as.numeric(prior), length(sources)), sources)
}

# Columns of `x` summed within each element of `members` (source indices),
# in the order of the sources; a single member is its column unchanged.
sum_columns <- function(x, members) {
  out <- matrix(0, nrow(x), length(members))
  for (g in seq_along(members)) {
    column <- x[, members[[g]][1L]]
    for (j in members[[g]][-1L]) column <- column + x[, j]
    out[, g] <- column
  }
  out
}
