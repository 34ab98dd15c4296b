# One check of a fit before it is used again. A fit is a plain list that a
# user can change, and a changed fit fails late and quietly: update() would
# restart a chain without a state from the prior, rebuild likelihoods that
# lost a column by recycling, or record at a thin of 0, and attribution
# would read likelihoods under the wrong labels. So every part that
# attribution or continuation reads is checked against the others here,
# and the first inconsistency stops with a message naming it.
#
# `continue = FALSE` checks what attribution reads: the sources, the human
# cases and their profile rows, the stored likelihoods, and the trace and
# settings when the fit has them (hand-built fits may keep only the
# likelihoods). `continue = TRUE` checks in addition what a continuation
# reads: the settings, and every chain's state, random number stream and
# trace. `arg` is the argument name the caller's user wrote.
validate_fit <- function(fit, arg = "fit", continue = FALSE) {
  if (!inherits(fit, "tarnwick_fit") || !is.list(fit)) {
    stop_arg("`", arg, "` must be a fit of the island model from fit_island().")
  }
  damaged <- function(...) {
    stop_arg("`", arg, "` is inconsistent: ", ..., ". Was the fit modified ",
             "after fit_island()?")
  }
  sources <- fit$sources
  if (!is.character(sources) || length(sources) == 0L) {
    stop_arg("`", arg, "` names no sources.")
  }
  if (anyNA(sources) || any(!nzchar(sources)) || anyDuplicated(sources)) {
    damaged("`sources` must be distinct labels, not ",
            show_some(quote_labels(sources)))
  }
  humans <- fit$humans
  if (!is.data.frame(humans) || nrow(humans) == 0L) {
    stop_arg("`", arg, "` has no human cases to attribute.")
  }
  n <- nrow(humans)
  profile <- fit$case_profile
  if (is.null(profile)) {
    damaged("it has no `case_profile`, the likelihood row of each of its ",
            n, " human cases")
  }
  if (!is.integer(profile) || length(profile) != n || anyNA(profile) ||
      any(profile < 1L)) {
    damaged("`case_profile` does not give a profile row for each of its ", n,
            " human cases")
  }
  profiles <- max(profile)
  if (!is.null(fit$isolates)) validate_fit_isolates(fit, damaged)

  chains <- fit$chains
  if (!is.list(chains) || length(chains) == 0L) {
    damaged("it has no chains")
  }
  settings <- fit$settings
  if (!is.null(settings) || continue) {
    validate_fit_settings(settings, sources, length(chains), damaged)
  }
  draws <- integer(length(chains))
  for (k in seq_along(chains)) {
    chain <- chains[[k]]
    if (!is.list(chain)) damaged("chain ", k, " is not a list")
    draws[k] <- validate_fit_likelihoods(chain$hum_lik, k, profiles,
                                         sources, damaged)
  }
  if (sum(draws) == 0L) {
    stop_arg("`", arg, "` has no recorded iterations; fit again with ",
             "`samples` of at least 1.")
  }
  if (!is.null(settings)) {
    short <- which(draws != settings$samples)
    if (length(short)) {
      damaged("chain ", short[1L], " stores ", draws[short[1L]], " draws, ",
              "but `settings$samples` is ", settings$samples)
    }
  }
  if (!continue) return(invisible(fit))

  missing_state <- which(vapply(chains, function(chain) {
    is.null(chain$state)
  }, logical(1)))
  if (length(missing_state)) {
    stop_arg("`", arg, "` does not keep the state its chains ended in: ",
             "chain ", missing_state[1L], " has no state to continue from ",
             "(was the fit modified?), so it cannot be continued; fit it ",
             "again with fit_island().")
  }
  iterations <- integer(length(chains))
  for (k in seq_along(chains)) {
    iterations[k] <- validate_fit_chain(chains[[k]], k, sources, settings,
                                        damaged)
  }
  if (any(iterations != iterations[1L])) {
    k <- which(iterations != iterations[1L])[1L]
    damaged("chain ", k, " ended at iteration ", iterations[k], " and chain ",
            "1 at ", iterations[1L], "; the chains of a fit run alike")
  }
  invisible(fit)
}

# The isolate table kept in a fit against its sources and human cases: the
# table is what a continuation fits and what the profile rows come from.
validate_fit_isolates <- function(fit, damaged) {
  isolates <- fit$isolates
  if (!is.list(isolates)) damaged("`isolates` is not an isolate table")
  table <- isolates$table
  if (!is.matrix(table) || !is.integer(table) || ncol(table) < 3L) {
    damaged("`isolates$table` is not an integer isolate table")
  }
  if (!identical(isolates$sources, fit$sources)) {
    damaged("its `sources` (", show_some(fit$sources), ") are not those of ",
            "its isolate table (", show_some(isolates$sources), ")")
  }
  if (!is.null(fit$human_label) && !identical(isolates$human_label,
                                             fit$human_label)) {
    damaged("its `human_label` is not that of its isolate table")
  }
  group <- table[, ncol(table)]
  if (anyNA(group) || any(group < 0L) || any(group > length(fit$sources))) {
    damaged("the groups of `isolates$table` are not 0 to the number of ",
            "sources (", length(fit$sources), ")")
  }
  if (sum(group == 0L) != nrow(fit$humans)) {
    damaged("its isolate table holds ", sum(group == 0L), " human cases but ",
            "`humans` has ", nrow(fit$humans), " rows")
  }
  if (!identical(human_profiles(table), fit$case_profile)) {
    damaged("`case_profile` does not give the allele profiles of the human ",
            "cases of its isolate table")
  }
}

validate_fit_settings <- function(settings, sources, chains, damaged) {
  if (!is.list(settings)) damaged("it has no `settings`")
  whole <- function(name, lower) {
    x <- settings[[name]]
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != round(x) ||
        x < lower) {
      damaged("`settings$", name, "` is ",
              if (is.null(x)) "missing" else paste(format(x), collapse = " "),
              "; it must be a whole number of at least ", lower)
    }
    x
  }
  whole("samples", 1)
  whole("burnin", 0)
  thin <- whole("thin", 2)
  burnin_thin <- whole("burnin_thin", 2)
  # Extensions only ever double the thin of the burn-in.
  ratio <- thin / burnin_thin
  if (ratio < 1 || ratio != 2^round(log2(ratio))) {
    damaged("`settings$thin` (", thin, ") is not `settings$burnin_thin` (",
            burnin_thin, ") times a power of two")
  }
  whole("chains", 1)
  if (settings$chains != chains) {
    damaged("`settings$chains` is ", settings$chains, " but it has ", chains,
            " chains")
  }
  for (name in c("mutation", "recombination")) {
    design <- settings[[name]]
    if (!is.matrix(design) || !is.numeric(design) ||
        nrow(design) != length(sources) || ncol(design) < 1L ||
        !identical(rownames(design), sources) || any(!is.finite(design)) ||
        any(design < 0) || any(rowSums(design) == 0)) {
      damaged("`settings$", name, "` is not a design with one row per ",
              "source (", show_some(sources), ")")
    }
  }
  priors <- tryCatch(as_priors(settings$priors), error = function(e) NULL)
  if (is.null(priors)) damaged("`settings$priors` are not valid priors")
  invisible(settings)
}

# One chain's stored likelihoods: profiles x sources x draws, finite. Returns
# the number of draws.
validate_fit_likelihoods <- function(store, k, profiles, sources, damaged) {
  d <- dim(store)
  # A store without draws holds no likelihood that could be misread.
  if (!is.array(store) || !is.double(store) || length(d) != 3L ||
      (d[1L] != profiles && d[3L] > 0L) || d[2L] != length(sources)) {
    shape <- if (length(d) == 3L) paste(d[1L], "profiles under", d[2L],
                                        "sources") else "no likelihoods"
    damaged("chain ", k, " does not hold likelihoods of ", profiles,
            " profiles under ", length(sources), " sources (it holds ",
            shape, ")")
  }
  labels <- dimnames(store)[[2L]]
  if (!is.null(labels) && !identical(labels, sources)) {
    damaged("the likelihood columns of chain ", k, " (", show_some(labels),
            ") are not the sources ", show_some(sources))
  }
  if (!all(is.finite(store))) {
    damaged("chain ", k, " stores likelihoods that are not finite")
  }
  # They are logs of probabilities: one above 0 (beyond rounding) cannot
  # come from a run, and the attribution would weigh it as a sure source.
  if (any(store > 1e-8)) {
    damaged("chain ", k, " stores log-likelihoods above 0, which no ",
            "probability has")
  }
  d[3L]
}

# What a continuation reads of one chain: the state it ended in, its random
# number stream, and its trace, whose rows are the draws of its likelihoods
# at the spacing of `settings$thin`. Returns the iteration it ended at.
validate_fit_chain <- function(chain, k, sources, settings, damaged) {
  ng <- length(sources)
  state <- chain$state
  if (!is.list(state)) damaged("the state of chain ", k, " is not a list")
  shapes <- list(migration_raw = c(ng, ng),
                 mutation_coef = c(ncol(settings$mutation), 2L),
                 recombination_coef = c(ncol(settings$recombination), 2L))
  for (name in names(shapes)) {
    x <- state[[name]]
    if (!is.matrix(x) || !is.double(x) || !identical(dim(x), as.integer(shapes[[name]])) ||
        any(!is.finite(x)) || any(x < 0)) {
      damaged("the state of chain ", k, " has no ",
              paste(shapes[[name]], collapse = " x "), " matrix `", name,
              "` of non-negative numbers")
    }
  }
  iteration <- state$iteration
  if (!is.integer(iteration) || length(iteration) != 1L || is.na(iteration) ||
      iteration < 0L) {
    damaged("the state of chain ", k, " has no iteration count")
  }
  random <- chain$random
  # A stream of the L'Ecuyer-CMRG generator, which the chains draw from.
  if (is.null(random)) {
    damaged("chain ", k, " has no random number stream to continue from")
  }
  if (!is.integer(random) || length(random) != 7L || anyNA(random) ||
      random[1L] %% 100L != 7L) {
    damaged("the random number stream of chain ", k, " is not a ",
            "L'Ecuyer-CMRG stream of 7 integers")
  }
  evolution <- chain$evolution
  names <- evolution_names(sources)
  if (!is.matrix(evolution) || !is.numeric(evolution) ||
      !identical(colnames(evolution), names)) {
    damaged("the trace of chain ", k, " does not have the ", length(names),
            " columns of ", ng, " sources (iteration, migration[", sources[1L],
            "<-", sources[1L], "], ..., loglik)")
  }
  draws <- stored_draws(chain$hum_lik)
  if (nrow(evolution) != draws + 1L) {
    damaged("the trace of chain ", k, " has ", nrow(evolution), " rows for ",
            draws, " stored draws (it needs the starting state and one row ",
            "per draw)")
  }
  if (any(!is.finite(evolution))) {
    damaged("the trace of chain ", k, " holds values that are not finite")
  }
  at <- evolution[, "iteration"]
  if (at[1L] != 0) {
    damaged("the trace of chain ", k, " does not start at iteration 0")
  }
  if (at[length(at)] != iteration) {
    damaged("the trace of chain ", k, " ends at iteration ", at[length(at)],
            " but its state at ", iteration)
  }
  recorded <- at[-1L]
  burnin <- settings$burnin * settings$burnin_thin
  if (length(recorded) && (recorded[1L] <= burnin ||
                           (recorded[1L] - burnin) %% settings$burnin_thin != 0)) {
    damaged("the first draw of chain ", k, " (iteration ", recorded[1L],
            ") does not follow the burn-in of ", burnin, " iterations")
  }
  if (length(recorded) > 1L && any(diff(recorded) != settings$thin)) {
    gap <- which(diff(recorded) != settings$thin)[1L]
    damaged("the draws of chain ", k, " are not ", settings$thin,
            " iterations apart (`settings$thin`): draw ", gap, " is at ",
            "iteration ", recorded[gap], " and draw ", gap + 1L, " at ",
            recorded[gap + 1L])
  }
  accept <- chain$accept
  if (!is.matrix(accept) || !identical(dim(accept), c(6L, 2L)) ||
      any(!is.finite(accept)) || any(accept < 0)) {
    damaged("chain ", k, " has no 6 x 2 table of accepted and rejected moves")
  }
  iteration
}

# The per-case parts of an attribution, which case_probabilities() puts
# side by side: one row per human case and one column per reported source
# in the mean and both interval ends.
validate_attribution_cases <- function(x) {
  sources <- x$sources
  n <- if (is.null(x$humans)) NROW(x$case_probabilities) else NROW(x$humans)
  parts <- list(mean = x$case_probabilities, lower = x$case_intervals$lower,
                upper = x$case_intervals$upper)
  for (part in names(parts)) {
    m <- parts[[part]]
    if (!is.matrix(m) || !is.numeric(m) || nrow(m) != n ||
        ncol(m) != length(sources)) {
      stop_arg("`x` is inconsistent: its per-case ", part, " is not a matrix ",
               "of ", n, " cases x ", length(sources), " sources. Was the ",
               "attribution modified after attribute_cases()?")
    }
  }
  if (length(x$case_profile) != n) {
    stop_arg("`x` is inconsistent: `case_profile` does not give a profile ",
             "row for each of its ", n, " human cases. Was the attribution ",
             "modified after attribute_cases()?")
  }
  invisible(x)
}

# A self-attribution as print() and plot() read it: a confusion table of
# the sources by the sources, and one row of `per_source` per source.
validate_self_attribution <- function(x) {
  sources <- x$sources
  confusion <- x$confusion
  damaged <- function(...) {
    stop_arg("`x` is inconsistent: ", ..., ". Was the result modified after ",
             "self_attribution()?")
  }
  if (!is.character(sources) || length(sources) == 0L) damaged("it names no sources")
  if (!is.table(confusion) || length(dim(confusion)) != 2L ||
      !identical(unname(dimnames(confusion)), list(sources, sources))) {
    damaged("`confusion` is not a table of the sources (",
            show_some(sources), ") by the sources")
  }
  per <- x$per_source
  if (!is.data.frame(per) || !identical(per$source, sources)) {
    damaged("`per_source` does not have one row per source")
  }
  invisible(x)
}
