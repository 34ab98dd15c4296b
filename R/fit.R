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
      migration = check_positive(migration, "migration", 1L),
      mutation = check_positive(mutation, "mutation", 2L),
      recombination = check_positive(recombination, "recombination", 2L)
    ),
    class = "tarnwick_priors"
  )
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
#' The chains run through [future.apply::future_lapply()], so they run one
#' after the other, on local cores or on a cluster, whatever
#' [future::plan()] is set. Each chain draws from its own parallel random
#' number stream derived from `seed`, so a fit is reproducible from `seed`
#' whatever the backend and the number of workers. Progress over the chains
#' is reported through \pkg{progressr} (wrap the call in
#' [progressr::with_progress()] to see it).
#'
#' A chain makes `(samples + burnin) * thin` iterations. The first
#' `burnin * thin` are burn-in; after that one iteration in every `thin`
#' records the state (it makes no proposal) and the others propose a change,
#' so `thin` must be at least 2. The defaults, 500 samples after a burn-in
#' of 100 blocks of 100 iterations (60,000 iterations per chain), give a
#' usable fit for a few sources; check the R-hat and effective sample sizes
#' of [summary()][summary.tarnwick_fit] before relying on one. The cost of an
#' iteration grows with the square of the number of distinct source types,
#' and each recorded draw keeps a matrix of (human cases x sources)
#' log-likelihoods.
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
#' @param seed Seed of the chains' random number streams, a whole number.
#'   `NULL` draws one from R's current random number stream, so that
#'   [set.seed()] before the call makes it reproducible too; the seed used is
#'   kept in the result. The session's random number stream is left as it
#'   was, apart from that one draw when `seed` is `NULL`.
#' @param threads Number of threads the native code may use within a chain.
#'   It never changes a result.
#' @param verbose Print the summary lines of each chain's native run.
#'
#' @return An object of class `"tarnwick_fit"`, a list with
#' \describe{
#'   \item{`sources`, `human_label`}{the source labels in group order and the
#'     human label.}
#'   \item{`humans`}{the human cases, in the order of `case_profile`.}
#'   \item{`case_profile`}{for every human case, the row of its allele
#'     profile in the stored likelihoods: cases with the same profile have
#'     the same likelihoods, which are kept once.}
#'   \item{`isolates`}{the isolate table, from [island_isolates()].}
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
#'     native run printed), `seed` (the random number state the chain started
#'     from) and `seconds` (its run time).}
#'   \item{`settings`}{`samples`, `burnin`, `thin`, the design matrices
#'     `mutation` and `recombination`, `priors`, `chains` and `threads`.}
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
#' fit <- fit_island(isolates, source = "host", human = "Human",
#'                   loci = c("a", "b"), chains = 2, samples = 20,
#'                   burnin = 5, thin = 5, seed = 1)
#' fit
#' summary(fit)
#' @export
fit_island <- function(data, source, human, loci, st = NULL, ...,
                       chains = 4, samples = 500, burnin = 100, thin = 100,
                       mutation = "per_source", recombination = "per_source",
                       priors = island_priors(), seed = NULL, threads = 1L,
                       verbose = FALSE) {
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
  sources <- isolates$sources
  designs <- list(
    mutation = island_design(mutation, sources, "mutation"),
    recombination = island_design(recombination, sources, "recombination")
  )
  if (!is.null(seed)) seed <- check_count(seed, "seed", lower = -.Machine$integer.max)
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  threads <- check_count(threads, "threads", lower = 1)
  check_flag(verbose, "verbose")
  # The chains' streams come from `seed` alone; the session's own stream is
  # left as it was (future.apply would otherwise move it on).
  session_random <- random_state()
  on.exit(restore_random_state(session_random), add = TRUE)

  case_profile <- human_profiles(isolates$table)
  progress <- progressr::progressor(steps = chains)
  runs <- future.apply::future_lapply(
    seq_len(chains), run_chain,
    table = unname(isolates$table), priors = unclass(priors),
    mutation_design = unname(designs$mutation),
    recombination_design = unname(designs$recombination),
    samples = samples, burnin = burnin, thin = thin, threads = threads,
    case_profile = case_profile, chains = chains, progress = progress,
    future.seed = seed, future.packages = "tarnwick"
  )
  runs <- lapply(runs, label_chain, sources = sources)

  if (verbose) {
    for (k in seq_along(runs)) {
      cat("Chain ", k, ":\n", sep = "")
      writeLines(runs[[k]]$console)
    }
  }

  structure(
    list(
      sources = sources,
      human_label = isolates$human_label,
      humans = isolates$humans,
      case_profile = case_profile,
      isolates = isolates,
      chains = runs,
      settings = list(samples = samples, burnin = burnin, thin = thin,
                      mutation = designs$mutation,
                      recombination = designs$recombination,
                      priors = priors, chains = chains, threads = threads),
      seed = seed,
      call = call
    ),
    class = "tarnwick_fit"
  )
}

# One chain: the native run with its console lines captured. Runs on a
# future worker, so it takes everything it needs as arguments.
run_chain <- function(chain, table, priors, mutation_design,
                      recombination_design, samples, burnin, thin, threads,
                      case_profile, chains, progress) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  start <- proc.time()[["elapsed"]]
  # A fresh chain (no state to continue from) on at most 256 threads.
  console <- utils::capture.output(
    result <- .Call("_tarnwick_island_chain", table, priors$migration,
                    priors$mutation, priors$recombination, mutation_design,
                    recombination_design, samples, burnin, thin, NULL,
                    as.integer(min(threads, 256)), "fast",
                    PACKAGE = "tarnwick")
  )
  seconds <- proc.time()[["elapsed"]] - start
  progress(sprintf("chain %d of %d done", chain, chains))
  # Kept once per distinct profile before it leaves the worker.
  list(hum_lik = store_hum_lik(result$hum_lik, case_profile,
                               nrow(mutation_design)),
       evolution = result$evolution,
       accept = result$accept, console = console, seed = seed,
       seconds = seconds)
}

# Names of the moves of the sampler, in the order of the rows of `accept`.
move_names <- c("migration swap", "migration scale", "mutation swap",
                "mutation scale", "recombination swap", "recombination scale")

# Column names of the parameter trace; the migration entries run over the
# ancestor sources within each receiving source.
evolution_names <- function(sources) {
  ng <- length(sources)
  c("iteration",
    paste0("migration[", rep(sources, each = ng), "<-",
           rep(sources, times = ng), "]"),
    paste0("mutation[", sources, "]"),
    paste0("recombination[", sources, "]"),
    "loglik")
}

# Puts the source labels on one chain's results.
label_chain <- function(run, sources) {
  ng <- length(sources)
  if (ncol(run$evolution) != ng * ng + 2L * ng + 2L) {
    stop("The native run returned a trace of ", ncol(run$evolution),
         " columns for ", ng, " sources.", call. = FALSE)
  }
  colnames(run$evolution) <- evolution_names(sources)
  dimnames(run$hum_lik) <- list(NULL, sources, NULL)
  dimnames(run$accept) <- list(move_names, c("accepted", "rejected"))
  run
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
  dimnames(design) <- list(sources, if (is.null(colnames(design))) {
    paste0("coefficient", seq_len(ncol(design)))
  } else {
    colnames(design)
  })
  design
}
