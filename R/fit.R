#' Fit the island model of the sources to isolate data
#'
#' Runs independent Markov chains of the island model. The model treats each
#' source isolate as descended from an ancestor type drawn from the source
#' populations by the migration shares of its source; at each locus its
#' allele is either new (mutation), drawn from the source's allele pool
#' (recombination) or inherited unchanged. At every recorded iteration each
#' chain stores the log-likelihood of every human case under every source,
#' which is what attribution works from.
#'
#' Under the default sequential [future::plan()] the chains run side by
#' side in this R session, each on threads of its own (the threads are
#' shared among the chains); under any other plan they run through
#' [future.apply::future_lapply()], on local cores or on a cluster. Each
#' chain draws from its own parallel random
#' number stream derived from `seed`, so a fit is reproducible from `seed`
#' whatever the backend, the number of workers and the number of threads.
#'
#' Each chain runs in blocks, every block continuing the chain exactly
#' where the last one stopped, so a chain run in blocks is the chain run
#' whole; between blocks the progress and an estimate of the time left are
#' reported through \pkg{progressr}. In an interactive session a progress
#' bar is shown unless progress handlers have been set (see
#' [progressr::handlers()]); with `verbose = TRUE` a line is printed per
#' block, which suits batch jobs.
#'
#' A chain makes `burnin * thin` iterations of burn-in; after that one
#' iteration in every `thin` records the state (it makes no proposal) and
#' the others propose a change, so `thin` must be at least 2. After the
#' first `samples` draws the chains are extended until they meet `target`
#' (see [fit_target()]); `target = NULL` stops after exactly `samples`
#' draws. [update()][update.tarnwick_fit] continues a fit later, exactly.
#'
#' **When a fit can be trusted.** Estimates from a fit are to be trusted
#' only when every parameter has an R-hat of at most 1.01 and bulk and tail
#' effective sample sizes of at least 400 (as computed by \pkg{posterior}
#' over all chains). Otherwise `fit_island()` and `update()` warn when they
#' end, and [attribute_cases()] when it uses the fit, with a warning of
#' class `"tarnwick_convergence_warning"` that names the worst parameter;
#' `print()` and `summary()` of the fit say it in their output.
#' The default target extends the chains until the rule holds or the
#' budget is spent; `fit$convergence` says which. The cost of an iteration
#' grows with the square of the number of distinct source types.
#'
#' @param data A data frame with one row per isolate (see
#'   [island_isolates()]), or an isolate table made by [island_isolates()],
#'   in which case `source`, `human`, `loci` and `st` are not given.
#' @inheritParams island_isolates
#' @param ... Further arguments to [island_isolates()], such as `missing` and
#'   `drop_missing`.
#' @param chains Number of chains.
#' @param samples Number of recorded draws per chain.
#' @param burnin Burn-in, in blocks of `thin` iterations.
#' @param thin Iterations per recorded draw (at least 2).
#' @param mutation,recombination Design of the mutation and recombination
#'   probabilities: `"per_source"` (one probability per source), `"shared"`
#'   (one probability for all sources), or a numeric matrix with one row per
#'   source (in the order of the sources, or with the source labels as row
#'   names) and one column per coefficient. The probability of a source is
#'   the ratio of its row times the coefficients of "new allele" (or "from
#'   the pool") to its row times the sum of both coefficients, so entries
#'   must be non-negative with at least one positive entry per row.
#' @param priors Prior shapes, from [island_priors()] (a plain list with the
#'   same elements is accepted too).
#' @param sampler How the chains propose: `"adaptive"` (the default) or
#'   `"fixed"`. The fixed sampler makes every move with a log-normal step of
#'   standard deviation 0.5. The adaptive sampler leaves out the swaps
#'   (those of the mutation and recombination coefficients are almost
#'   never accepted, and without the swap of two migration weights the
#'   scale moves mix faster) and gives every raw parameter (each raw migration weight and each
#'   coefficient) its own log step, adapted during the burn-in only, toward
#'   an acceptance of 0.44, from the chain's own acceptances (Robbins-Monro
#'   with a gain decaying as the -0.6th power of the parameter's proposals).
#'   The steps are frozen when the burn-in ends, so the kept chain is an
#'   ordinary Metropolis-Hastings chain with fixed proposals, whose target
#'   is the same posterior. The adaptation runs over the whole burn-in, so
#'   the burn-in is chosen long enough for the steps to settle: the default
#'   100 x 100 = 10,000 iterations gives every raw parameter of a fit of a
#'   few sources several hundred adapting proposals. On the bundled data
#'   (3 sources) the median step changes by 11% over the second half of
#'   the default burn-in; the steps of the mutation coefficients, which
#'   start furthest from their tuned values (0.5 against 1.5 to 3), still
#'   grow by up to 60% there (`bench/sampler-settle.R`). Any frozen step
#'   gives an exact chain, so a step short of its tuned value costs only
#'   efficiency; with many sources (the raw migration weights grow with
#'   their square) lengthen the burn-in. The adapted steps are kept in
#'   each chain's `state`, shown by [summary()][summary.tarnwick_fit] and
#'   reused by [update()][update.tarnwick_fit].
#' @param seed Seed of the chains' random number streams, a whole number.
#'   `NULL` draws one from R's current random number stream, so that
#'   [set.seed()] before the call makes it reproducible too; the seed used is
#'   kept in the result. The session's random number stream is left as it
#'   was, apart from that one draw when `seed` is `NULL`.
#' @param threads Number of threads the native code may use in each R
#'   process that runs chains, at most 256: under the sequential plan, for
#'   all the chains of the fit together (they run side by side in this
#'   session); under a plan with workers, for each chain on its worker. It
#'   never changes a result; more threads than the cores there are warn
#'   (class `"tarnwick_threads_warning"`), since they only slow the chains
#'   down. `NULL` takes all the cores there are
#'   ([parallelly::availableCores()]) under the sequential plan, and shares
#'   them among the chains that run at once under other plans.
#' @param target When to stop extending the chains, from [fit_target()]; by
#'   default when every R-hat is at most 1.01 and every bulk and tail ESS is
#'   at least 400, or after a million iterations per chain. `NULL` gives a
#'   fixed run of `samples` draws.
#' @param verbose Print a line per block of each chain while the chains
#'   run, and the summary lines of each chain's native run at the end.
#'
#' @return An object of class `"tarnwick_fit"`, a list with
#' \describe{
#'   \item{`sources`, `human_label`}{the source labels in group order and the
#'     human label.}
#'   \item{`humans`}{the human cases, in the order of `case_profile`.}
#'   \item{`case_profile`}{for every human case, the row of its allele
#'     profile in the stored likelihoods: cases with the same profile have
#'     the same likelihoods, which are kept once.}
#'   \item{`isolates`}{the isolate table, from [island_isolates()], without
#'     its `humans`, which are the fit's `humans`.}
#'   \item{`chains`}{one element per chain, a list with `hum_lik` (a numeric
#'     array of distinct human profiles x sources x recorded draws holding the
#'     natural-log likelihoods; draw `k` was taken at the iteration before the
#'     one in row `k + 1` of `evolution`, and `hum_lik[fit$case_profile, , k]`
#'     is its matrix for every case),
#'     `evolution` (the parameter trace: row 1 is the starting state, then
#'     one row per draw; columns `iteration`, `migration[A<-B]` (the share of
#'     source B among the ancestors of isolates of source A), `mutation[A]`
#'     and `recombination[A]` (the probabilities of source A) and `loglik`
#'     (log-likelihood of the source isolates)), `accept` (accepted and
#'     rejected proposals of each of the six moves), `console` (the lines the
#'     native run printed when it started), `seed` (the random number state
#'     the chain started from), `state` and `random` (the state and random
#'     number state it ended in, from which it is continued; under the
#'     adaptive sampler `state` holds `log_step`, the log of the standard
#'     deviation of each raw parameter's step, and `adapted`, the proposals
#'     that adapted it) and `seconds`
#'     (its run time).}
#'   \item{`settings`}{`samples` (the draws stored per chain), `burnin`
#'     (in blocks of `burnin_thin` iterations), `thin` (the spacing of the
#'     stored draws: `burnin_thin` times a power of two when an extension
#'     thinned the draws),
#'     the design matrices `mutation` and `recombination`, `priors`,
#'     `chains`, `threads`, `target` and, for the adaptive sampler,
#'     `sampler` (a list of its `name` and `adapt_until`, the iteration at
#'     which its steps froze).}
#'   \item{`convergence`}{`reached` (whether the rule above holds),
#'     `reason` (what stopped the run: `"converged"`, `"max_seconds"`,
#'     `"max_iterations"` or `"samples"` for a fixed run), the worst `rhat`,
#'     the smallest `ess_bulk` and `ess_tail` with the parameters they
#'     belong to, and `iterations` per chain.}
#'   \item{`seed`, `call`}{the seed and the call.}
#' }
#'
#' @seealso [summary.tarnwick_fit()], [plot.tarnwick_fit()],
#'   [as_draws.tarnwick_fit()] for the posterior of the parameters.
#' @examples
#' isolates <- data.frame(
#'   host = rep(c("Human", "Cattle", "Chicken"), each = 6),
#'   a = c(1, 2, 1, 3, 2, 1,  1, 1, 2, 1, 1, 2,  3, 3, 2, 3, 3, 1),
#'   b = c(1, 1, 2, 2, 1, 1,  1, 1, 1, 2, 1, 1,  2, 2, 2, 1, 2, 2)
#' )
#' # A short fixed run, to look at; it warns that it has not converged.
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1, target = NULL)
#' fit
#' summary(fit)
#' @export
fit_island <- function(data, source, human, loci, st = NULL, ...,
                       chains = 4, samples = 200, burnin = 100, thin = 100,
                       mutation = "per_source", recombination = "per_source",
                       priors = island_priors(), sampler = "adaptive",
                       seed = NULL, threads = NULL,
                       target = fit_target(), verbose = FALSE) {
  call <- match.call()
  if (inherits(data, "tarnwick_isolates")) {
    given <- c(source = !missing(source), human = !missing(human),
               loci = !missing(loci), st = !is.null(st))
    if (any(given) || ...length() > 0L) {
      stop_arg("`data` is already an isolate table; do not give `",
               paste(c(names(given)[given], if (...length()) "..."),
                     collapse = "`, `"), "`.")
    }
    isolates <- data
  } else {
    isolates <- island_isolates(data, source = source, human = human,
                                loci = loci, st = st, ...)
  }
  rm(data)

  chains <- check_count(chains, "chains", lower = 1)
  samples <- check_count(samples, "samples", lower = 1)
  burnin <- check_count(burnin, "burnin", lower = 0)
  thin <- check_count(thin, "thin", lower = 0)
  if (thin < 2L) {
    stop_arg("`thin` must be at least 2: the iteration that records a draw ",
             "makes no proposal, so with `thin = 1` the chain would stop ",
             "moving after the burn-in.")
  }
  if ((as.numeric(samples) + burnin) * thin > .Machine$integer.max) {
    stop_arg("`(samples + burnin) * thin` must not exceed ",
             .Machine$integer.max, " iterations per chain.")
  }
  priors <- as_priors(priors)
  sampler <- fit_sampler(sampler, burnin * thin)
  sources <- isolates$sources
  designs <- list(
    mutation = island_design(mutation, sources, "mutation"),
    recombination = island_design(recombination, sources, "recombination")
  )
  seed <- resolve_seed(seed)
  threads <- chain_threads(threads, chains)
  target <- check_target(target)
  check_flag(verbose, "verbose")

  case_profile <- human_profiles(isolates$table)
  inputs <- chain_inputs(isolates, priors, designs, case_profile, sampler)
  fit <- new_fit(isolates, case_profile, designs, priors,
                 settings = list(samples = samples, burnin = burnin,
                                 thin = thin, chains = chains,
                                 threads = threads, target = target,
                                 sampler = sampler),
                 seed = seed, call = call)
  fresh <- lapply(chain_seeds(seed, chains), function(s) list(random = s))
  # The chains' streams come from `seed` alone; the session's own stream is
  # left as it was (future.apply would otherwise move it on).
  keeping_random_state(with_default_progress({
    run <- new_run(fresh, inputs, sources, thin, threads, verbose, "fitting")
    run <- start_chains(run, burnin, samples)
    fit <- finish_run(fit, run, target, round_draws(samples))
  }))
  if (verbose) {
    for (k in seq_along(fit$chains)) {
      cat("Chain ", k, ":\n", sep = "")
      writeLines(fit$chains[[k]]$console)
    }
  }
  warn_unconverged(fit)
  fit
}

# A fit before its chains have run: what it was given, checked, and where
# its human cases' likelihoods will be kept. The chains, the settings the
# run ends with and the verdict on convergence come from finish_run().
new_fit <- function(isolates, case_profile, designs, priors, settings, seed,
                    call) {
  fit <- structure(
    list(
      sources = isolates$sources,
      human_label = isolates$human_label,
      humans = isolates$humans,
      case_profile = case_profile,
      # The human cases are kept once, as `humans`.
      isolates = structure(utils::modifyList(unclass(isolates), list(humans = NULL)),
                           class = class(isolates)),
      chains = NULL,
      settings = list(samples = settings$samples, burnin = settings$burnin,
                      thin = settings$thin, burnin_thin = settings$thin,
                      mutation = designs$mutation,
                      recombination = designs$recombination,
                      priors = priors, chains = settings$chains,
                      threads = settings$threads, target = settings$target),
      convergence = NULL,
      seed = seed,
      call = call
    ),
    class = "tarnwick_fit"
  )
  # A fixed-sampler fit has no sampler setting, as before there was a
  # choice, so that its seeded results stay what they were.
  if (!is.null(settings$sampler)) fit$settings$sampler <- settings$sampler
  fit
}
