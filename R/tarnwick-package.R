#' tarnwick: source attribution of human infections from sequence types
#'
#' Attributes human cases of a bacterial infection (such as
#' *Campylobacter*) to the populations it reaches people from, such as farm
#' animals, wild birds or water, from multilocus sequence typing data. An
#' island model of the source populations is fitted by Markov chain Monte
#' Carlo to the typed source isolates; the likelihood of every human case
#' under every source, recorded along the chains, then gives the share of
#' cases that each source explains, with its uncertainty.
#'
#' @section Workflow:
#' 1. **Read the isolates**: a data frame with one row per isolate, a column
#'    naming its source (or the human label for a human case), one column
#'    per locus, and optionally a sequence type column and covariates such as
#'    the year. [island_isolates()] checks it, reports missing calls and makes
#'    the isolate table; [join_profiles()] first puts the allele profiles of
#'    a typing database's profile table on an isolate list of sequence
#'    types; [tarnwick_example()] gives the path of the bundled Alberta data.
#' 2. **Fit the island model** with [fit_island()]: several chains, run
#'    through the \pkg{future} framework and reproducible from one `seed`.
#'    [island_priors()] sets the priors.
#' 3. **Check convergence**: [summary()][summary.tarnwick_fit] gives R-hat and
#'    the bulk and tail effective sample sizes of every parameter (rely on a
#'    fit when every R-hat is at most 1.01 and every effective sample size at
#'    least 400); [plot()][plot.tarnwick_fit] draws traces and densities;
#'    [as_draws()][as_draws.tarnwick_fit] hands the draws to \pkg{posterior}.
#' 4. **Attribute the cases** with [attribute_cases()]: the shares of all
#'    cases or by a covariate, for the sources as fitted or for groups of
#'    them; [summary()][attribution-summary], [plot()][plot.tarnwick_attribution]
#'    and [share_draws()] report them, and `as.data.frame()` exports them.
#' 5. **Look at single cases** with [case_probabilities()]: for every case
#'    the probability of each source with its interval, and whether its
#'    profile occurs in any source at all.
#' 6. **Judge the model** with [self_attribution()]: how often held-out
#'    source isolates are traced back to their own source.
#'
#' `vignette("tarnwick")` goes through these steps on the bundled data;
#' `citation("tarnwick")` gives the papers the model comes from.
#'
#' @useDynLib tarnwick, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
