# Does a trace of the island model's sampler follow the prior? With the
# likelihood switched off the chain's target is the prior itself, so every
# reported parameter (and every raw parameter, when the trace has them) must
# follow its prior law; a wrong Hastings term, an adaptation that goes on
# after the burn-in or a move that is not reversible shows up as a law that
# is off.
#
# The prior laws, from the raw parameters the chain moves (island_priors()):
# * raw migration weights, raw mutation and recombination coefficients:
#   independent Gamma(shape, 1);
# * row g of the migration matrix is the raw row over its sum, so it is
#   Dirichlet(a, ..., a) and each entry is Beta(a, (ng - 1) a);
# * the probability of a source under a design D is
#   sum_k D[g, k] c0[k] / sum_k D[g, k] (c0[k] + c1[k]) with c0 ~ Gamma(a0),
#   c1 ~ Gamma(a1). When the positive entries of row g are all equal (per
#   source, shared, or any 0/1 design), the common factor cancels and the
#   sums over the n positive entries are Gamma(n a0) and Gamma(n a1), so the
#   probability is Beta(n a0, n a1). Otherwise it is a ratio of weighted
#   sums of Gammas without a closed form, and the trace is compared with
#   Monte Carlo draws from the prior by a two-sample KS test.

# The columns of a trace in the layout of the native chain's evolution matrix
# (iteration, migration row by row, mutation, recombination, loglik), with
# the names a fit gives them, for `ng` sources.
prior_trace_names <- function(ng) {
  s <- paste0("S", seq_len(ng))
  c("iteration",
    paste0("migration[", rep(s, each = ng), "<-", rep(s, times = ng), "]"),
    paste0("mutation[", s, "]"), paste0("recombination[", s, "]"), "loglik")
}

# The columns of a raw trace: migration_raw row by row, then each
# coefficient matrix column by column (the "new allele" / "from the pool"
# column first).
prior_raw_names <- function(ng, p_mutation, p_recombination) {
  c(paste0("migration_raw[", rep(seq_len(ng), each = ng), ",",
           rep(seq_len(ng), times = ng), "]"),
    paste0("mutation_coef[", seq_len(p_mutation), ",", rep(1:2, each = p_mutation), "]"),
    paste0("recombination_coef[", seq_len(p_recombination), ",",
           rep(1:2, each = p_recombination), "]"))
}

# Draws as a plain matrix with named columns, from an evolution matrix (named
# as a fit names it, or unnamed in the native layout; its first row, the
# starting state, is dropped unless `first` is TRUE) or from a fit's draws
# (anything posterior::as_draws_matrix() takes).
prior_trace_matrix <- function(trace, ng, first = FALSE) {
  if (posterior::is_draws(trace)) {
    m <- unclass(posterior::as_draws_matrix(trace))
    m <- m[, setdiff(colnames(m), c(".chain", ".iteration", ".draw", "loglik")),
           drop = FALSE]
    attr(m, "nchains") <- NULL
    return(m)
  }
  m <- as.matrix(trace)
  if (is.null(colnames(m))) {
    if (ncol(m) != ng * ng + 2L * ng + 2L) {
      stop("An unnamed trace of ", ng, " sources has ", ng * ng + 2L * ng + 2L,
           " columns, not ", ncol(m), ".", call. = FALSE)
    }
    colnames(m) <- prior_trace_names(ng)
  }
  if (!first && "iteration" %in% colnames(m)) m <- m[-1L, , drop = FALSE]
  # The iteration counter and the log-likelihood are no parameters.
  m[, setdiff(colnames(m), c("iteration", "loglik")), drop = FALSE]
}

# Every `thin`-th row; with `thin = NULL`, rows spaced by the number of rows
# over the smallest basic ESS of the columns (about one autocorrelation time
# of the slowest column). Draws so spaced are still correlated (their ESS is
# often only half to 90% of their count), which makes the KS p-values too
# small: a check that must hold its false-alarm rate takes independent
# draws instead (prior_chain_ends()).
prior_thin <- function(m, thin = NULL) {
  if (is.null(thin)) {
    varying <- apply(m, 2L, function(x) length(unique(x)) > 1L)
    ess <- vapply(which(varying), function(j) posterior::ess_basic(m[, j]), numeric(1))
    thin <- if (length(ess)) max(1L, floor(nrow(m) / min(ess))) else 1L
  }
  m[seq(thin, nrow(m), by = thin), , drop = FALSE]
}

# The last recorded row of each of `chains` runs of `run_chain()` (a
# function of no argument returning a list with `evolution` and `raw` in the
# probe's layout, each run drawing on from R's stream), stacked as a trace
# with no starting state (read it with `first = TRUE`). Draws of separate
# chains are independent, so the KS tests on them keep their nominal level;
# the draws of one thinned chain never quite are.
prior_chain_ends <- function(chains, run_chain) {
  last <- function(runs, part) {
    do.call(rbind, lapply(runs, function(r) r[[part]][nrow(r[[part]]), , drop = FALSE]))
  }
  runs <- lapply(seq_len(chains), function(i) run_chain())
  list(evolution = last(runs, "evolution"), raw = last(runs, "raw"))
}

# Draws of the reported probabilities from the prior, for a design and the
# two coefficient shapes; drawn under `seed`, leaving the session's stream
# as it was.
prior_probability_draws <- function(design, shapes, n, seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
            assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  p <- ncol(design)
  c0 <- matrix(stats::rgamma(n * p, shapes[1]), p)
  c1 <- matrix(stats::rgamma(n * p, shapes[2]), p)
  t((design %*% c0) / (design %*% (c0 + c1)))
}

# The law of the probability of each source under a design: Beta(n a0, n a1)
# where row g has n equal positive entries, NULL where it has no closed form.
prior_probability_laws <- function(design, shapes) {
  lapply(seq_len(nrow(design)), function(g) {
    positive <- design[g, design[g, ] > 0]
    if (length(positive) && all(positive == positive[1])) {
      n <- length(positive)
      c(n * shapes[1], n * shapes[2])
    }
  })
}

# KS p-values of a trace against the prior: one row per tested column with
# the law (or "prior draws" for the two-sample test), the number of draws
# tested, the KS statistic and the p-value. `raw` is an optional trace of the
# raw parameters (columns as prior_raw_names(), starting state included
# when `trace` is an evolution matrix that includes it). `mc_draws` prior
# draws, under `mc_seed`, stand for a law without closed form.
prior_recovery <- function(trace, priors = tarnwick::island_priors(),
                           mutation_design, recombination_design = mutation_design,
                           raw = NULL, thin = NULL, first = FALSE,
                           mc_draws = 20000L, mc_seed = 1L) {
  ng <- nrow(mutation_design)
  m <- prior_trace_matrix(trace, ng, first)
  if (!is.null(raw)) {
    raw <- as.matrix(raw)
    if (is.null(colnames(raw))) {
      colnames(raw) <- prior_raw_names(ng, ncol(mutation_design), ncol(recombination_design))
    }
    if (!first && nrow(raw) == nrow(m) + 1L) raw <- raw[-1L, , drop = FALSE]
    if (nrow(raw) != nrow(m)) {
      stop("The raw trace has ", nrow(raw), " rows, the trace ", nrow(m), ".",
           call. = FALSE)
    }
    m <- cbind(m, raw)
  }
  m <- prior_thin(m, thin)
  tests <- list()
  add <- function(column, law, test) {
    suppressWarnings(result <- test(m[, column]))
    tests[[length(tests) + 1L]] <<- data.frame(
      parameter = column, law = law, draws = nrow(m),
      statistic = unname(result$statistic), p_value = result$p.value,
      stringsAsFactors = FALSE)
  }
  a <- priors$migration
  for (column in grep("^migration\\[", colnames(m), value = TRUE)) {
    add(column, sprintf("Beta(%g, %g)", a, (ng - 1) * a),
        function(x) stats::ks.test(x, "pbeta", a, (ng - 1) * a))
  }
  for (block in c("mutation", "recombination")) {
    design <- if (block == "mutation") mutation_design else recombination_design
    shapes <- priors[[block]]
    columns <- grep(paste0("^", block, "\\["), colnames(m), value = TRUE)
    if (length(columns) != ng) next
    laws <- prior_probability_laws(design, shapes)
    simulated <- NULL
    for (g in seq_len(ng)) {
      if (!is.null(laws[[g]])) {
        add(columns[g], sprintf("Beta(%g, %g)", laws[[g]][1], laws[[g]][2]),
            function(x) stats::ks.test(x, "pbeta", laws[[g]][1], laws[[g]][2]))
      } else {
        if (is.null(simulated)) {
          simulated <- prior_probability_draws(design, shapes, mc_draws, mc_seed)
        }
        add(columns[g], sprintf("%d prior draws", mc_draws),
            function(x) stats::ks.test(x, simulated[, g]))
      }
    }
    for (column in grep(paste0("^", block, "_coef\\["), colnames(m), value = TRUE)) {
      shape <- shapes[as.integer(sub("^.*,([12])\\]$", "\\1", column))]
      add(column, sprintf("Gamma(%g, 1)", shape),
          function(x) stats::ks.test(x, "pgamma", shape, 1))
    }
  }
  for (column in grep("^migration_raw\\[", colnames(m), value = TRUE)) {
    add(column, sprintf("Gamma(%g, 1)", a), function(x) stats::ks.test(x, "pgamma", a, 1))
  }
  out <- do.call(rbind, tests)
  rownames(out) <- NULL
  out
}

# Whether a set of KS p-values is what the prior gives: the smallest p-value
# passes the Bonferroni bound at family-wise error `alpha`, whatever the
# dependence between the tests.
prior_recovered <- function(p_values, alpha = 0.001) {
  min(p_values) > alpha / length(p_values)
}
