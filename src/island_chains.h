// The chains of one fit advanced side by side in one process: every chain
// proposes and decides on the main thread, with its own random stream in
// place, and its proposals are scored on the shared threads while the
// other chains propose, decide or are scored too. Each
// chain draws exactly what it draws run alone, in the same order, from its
// own state of R's generator, so it is identical to that chain run alone on
// any number of threads.
#ifndef TARNWICK_ISLAND_CHAINS_H
#define TARNWICK_ISLAND_CHAINS_H

#include <Rcpp.h>

#include <memory>
#include <vector>

#include "island.h"
#include "island_chain.h"

// The driver: chains from `starts`, each scored by its own evaluator (the
// evaluators may share one model, which scoring only reads), their
// proposals scored on `job_threads` threads (none: on the calling thread). `seeds` holds
// each chain's .Random.seed, checked here, and is given the one it ends at.
// With `draws_ahead` the acceptance uniform that an evaluator may draw
// while scoring is drawn on the main thread before the scoring starts.
template <class E>
std::vector<ChainRun> run_side_by_side(const ChainSetup& setup,
                                       std::vector<std::unique_ptr<E>>& evaluators,
                                       const std::vector<ChainStart>& starts, int ng,
                                       int samples, int burnin, int thin,
                                       std::vector<Rcpp::RObject>& seeds, int job_threads,
                                       bool draws_ahead);

// The routine: runs chains side by side from their `starts` (a list of NULL for a fresh
// chain, or the state a run ended in) and `seeds` (a list of the
// .Random.seed each chain's stream stands at), on `threads` threads in all,
// scored by the evaluator named as island_chain's, each with the sampler
// named as island_chain's. Returns a list of one
// list(hum_lik, evolution, accept, state, random) per chain, `random` being
// the .Random.seed its stream ends at. R's own .Random.seed is left at the
// last chain's; the caller puts the session's back.
Rcpp::List island_chains(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                         Rcpp::NumericVector mutation_prior,
                         Rcpp::NumericVector recombination_prior,
                         Rcpp::NumericMatrix mutation_design,
                         Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                         int thin, SEXP starts, SEXP seeds, int threads, SEXP evaluator,
                         SEXP sampler);

#endif
