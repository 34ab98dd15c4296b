# The native routines, one R function each: the only place in the package
# that spells out a `.Call`, so that the order of their arguments is written
# once. The tests and the benchmarks call these functions too (through
# `tarnwick:::`), so that what they measure is what the package calls.

# The registered run of the island model: `samples` draws after a burn-in of
# `burnin` blocks of `thin` iterations, from a fresh chain. Its arguments
# are handed on as given, so that the routine's own checks see them.
native_island <- function(isolates, migration_prior, mutation_prior,
                          recombination_prior, mutation_design,
                          recombination_design, samples, burnin, thin) {
  .Call("_tarnwick_island", isolates, migration_prior, mutation_prior,
        recombination_prior, mutation_design, recombination_design, samples,
        burnin, thin, PACKAGE = "tarnwick")
}

# The chain run of the R layer: the arguments of native_island(), then the
# state to continue from (NULL for a fresh chain drawn from the priors at
# iteration 0), the threads, the evaluator ("fast" or "straightforward") and
# the sampler: NULL for the fixed one, or list(adapt_until) for the adaptive
# one, which adapts its steps until the chain reaches iteration
# `adapt_until` (see sampler_native()).
native_chain <- function(isolates, migration_prior, mutation_prior,
                         recombination_prior, mutation_design,
                         recombination_design, samples, burnin, thin,
                         start = NULL, threads = 1L, evaluator = "fast",
                         sampler = NULL) {
  if (is.null(sampler)) {
    return(.Call("_tarnwick_island_chain", isolates, migration_prior,
                 mutation_prior, recombination_prior, mutation_design,
                 recombination_design, samples, burnin, thin, start, threads,
                 evaluator, PACKAGE = "tarnwick"))
  }
  .Call("_tarnwick_island_chain_sampler", isolates, migration_prior,
        mutation_prior, recombination_prior, mutation_design,
        recombination_design, samples, burnin, thin, start, threads, evaluator,
        sampler, PACKAGE = "tarnwick")
}

# The log-likelihood of mixture shares (log-odds against the last source)
# for cases given as rows of their scaled likelihoods, with their counts.
native_log_lik <- function(humans, lik, log_odds) {
  .Call("_tarnwick_log_lik", humans, lik, log_odds, PACKAGE = "tarnwick")
}

# How the chain routine lays out what it returns: the names of its moves in
# the order of the rows of `accept`, their weights (relative chances of
# being proposed), and the groups of columns of the trace in their order.
# The names of every result of a fit derive from it.
sampler_layout <- function() {
  .Call("_tarnwick_sampler_layout", PACKAGE = "tarnwick")
}

# The chains of a fit side by side in this process: the arguments of
# native_island(), then a list of starts (NULL for a fresh chain) and a
# list of the chains' random streams (the .Random.seed each stands at), the
# threads of all the chains and the evaluator. Gives one list per chain,
# as native_chain() does, with the `random` stream it ends at; R's own
# .Random.seed is left at the last chain's, for the caller to put back.
native_chains <- function(isolates, migration_prior, mutation_prior,
                          recombination_prior, mutation_design,
                          recombination_design, samples, burnin, thin,
                          starts, seeds, threads = 1L, evaluator = "fast",
                          sampler = NULL) {
  .Call("_tarnwick_island_chains", isolates, migration_prior, mutation_prior,
        recombination_prior, mutation_design, recombination_design, samples,
        burnin, thin, starts, seeds, threads, evaluator, sampler,
        PACKAGE = "tarnwick")
}
