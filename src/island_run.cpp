// One attribution run: a fresh model, read, sampled and handed back to R.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "checked.h"
#include "island.h"
#include "island_chain.h"
#include "island_chains.h"
#include "island_fast.h"
#include "island_straightforward.h"
#include "thread_pool.h"

// Matches one non-NA string exactly, case included; anything else, NULL or a vector of two names
// among them, falls through to the stop, which throws, so no value is returned for a bad name. A
// new evaluator needs its name both in this chain of tests and in the message.
EvaluatorKind evaluator_kind(SEXP name) {
  if (TYPEOF(name) == STRSXP && Rf_length(name) == 1 && STRING_ELT(name, 0) != NA_STRING) {
    const std::string value = CHAR(STRING_ELT(name, 0));
    if (value == "fast") return EvaluatorKind::fast;
    if (value == "straightforward") return EvaluatorKind::straightforward;
    if (value == "fast-no-early-rejection") return EvaluatorKind::fast_without_early_rejection;
  }
  Rcpp::stop("evaluator must be \"fast\", \"straightforward\" or \"fast-no-early-rejection\"");
}

namespace {

// More workers than this would only contend for the same cores.
const int max_threads = 256;

double migration_shape(const Rcpp::NumericVector& migration_prior) {
  const double shape = checked::get(migration_prior, 0);
  if (migration_prior.size() == 0) {
    Rcpp::stop("migration_prior must hold a Gamma shape; it is empty");
  }
  return shape;
}

// Fetches one matrix of a saved state, stopping with the element's name in the message. Only
// double storage passes, so an integer matrix is refused here instead of being coerced. The matrix
// returned wraps R's own memory without copying it, so writing to it would change the caller's
// list.
Rcpp::NumericMatrix start_matrix(const Rcpp::List& start, const char* name) {
  if (!start.containsElementNamed(name)) {
    Rcpp::stop(std::string("start must hold `") + name + "`");
  }
  SEXP value = start[name];
  if (!Rf_isReal(value) || !Rf_isMatrix(value)) {
    Rcpp::stop(std::string("start$") + name + " must be a numeric matrix");
  }
  return Rcpp::NumericMatrix(value);
}

// The state a continued chain starts from, as an earlier run returned it.
ChainStart chain_start(SEXP start) {
  ChainStart result;
  // NULL means a new chain: the result goes back with its defaults and without `given` being set.
  if (Rf_isNull(start)) return result;
  if (TYPEOF(start) != VECSXP) Rcpp::stop("start must be NULL or a list");
  const Rcpp::List list(start);
  result.given = true;
  result.migration_raw = start_matrix(list, "migration_raw");
  result.mutation_coef = start_matrix(list, "mutation_coef");
  result.recombination_coef = start_matrix(list, "recombination_coef");
  if (!list.containsElementNamed("iteration")) Rcpp::stop("start must hold `iteration`");
  SEXP iteration = list["iteration"];
  // An integer or a double of length one is accepted. Any other type or length becomes NA, which
  // the test below turns into the error, as does an integer NA, since Rf_asReal maps it to a real
  // NA.
  const double n = Rf_length(iteration) == 1 && (Rf_isInteger(iteration) || Rf_isReal(iteration))
                       ? Rf_asReal(iteration)
                       : NA_REAL;
  // Written as !(n >= 0.0) because every comparison with NaN is false, so NA and NaN are refused
  // along with negatives. The upper bound must hold before the cast to int, which is undefined for
  // larger values. 1000 passes; 2.5, -1 and 3e9 do not.
  if (!(n >= 0.0) || n > INT_MAX || n != std::floor(n)) {
    Rcpp::stop("start$iteration must be a whole number of iterations");
  }
  result.iteration = static_cast<int>(n);
  // The adaptive sampler's steps; the chain checks their length.
  for (const char* name : {"log_step", "adapted"}) {
    // Both vectors are optional: a state saved without them leaves the matching field empty.
    if (!list.containsElementNamed(name)) continue;
    SEXP value = list[name];
    if (!Rf_isReal(value)) Rcpp::stop(std::string("start$") + name + " must be numeric");
    const Rcpp::NumericVector v(value);
    // The first letter is enough to choose the field while the loop has just these two names; a
    // third name not starting with l would be stored in `adapted`.
    std::vector<double>& into = name[0] == 'l' ? result.log_step : result.adapted;
    into.resize(v.size());
    for (R_xlen_t k = 0; k < v.size(); ++k) into[k] = checked::get(v, k);
  }
  return result;
}

// The sampler a chain runs: NULL for the fixed one, or a list holding
// `adapt_until`, the iteration at which the adaptive one freezes its steps.
SamplerSettings sampler_settings(SEXP sampler) {
  // Returned unchanged for NULL, so the defaults of SamplerSettings stand for the fixed sampler.
  SamplerSettings result;
  if (Rf_isNull(sampler)) return result;
  if (TYPEOF(sampler) != VECSXP) Rcpp::stop("sampler must be NULL or a list");
  const Rcpp::List list(sampler);
  if (!list.containsElementNamed("adapt_until")) Rcpp::stop("sampler must hold `adapt_until`");
  SEXP until = list["adapt_until"];
  const double n = Rf_length(until) == 1 && (Rf_isInteger(until) || Rf_isReal(until))
                       ? Rf_asReal(until)
                       : NA_REAL;
  // The same test as for start$iteration: NA, negatives, fractions and values beyond int are
  // refused before the cast. Zero is allowed.
  if (!(n >= 0.0) || n > INT_MAX || n != std::floor(n)) {
    Rcpp::stop("sampler$adapt_until must be a whole number of iterations");
  }
  // Giving the list is what selects the adaptive sampler; adapt_until = 0 still sets this.
  result.adaptive = true;
  result.adapt_until = static_cast<int>(n);
  return result;
}

// One run of the model, as both routines make it. A request that the size
// checks allow can still be refused by the system; the caller then learns
// which table it was, and how large.
Rcpp::List run_model(const Rcpp::IntegerMatrix& isolates,
                     const Rcpp::NumericVector& migration_prior,
                     const Rcpp::NumericVector& mutation_prior,
                     const Rcpp::NumericVector& recombination_prior,
                     const Rcpp::NumericMatrix& mutation_design,
                     const Rcpp::NumericMatrix& recombination_design, int samples, int burnin,
                     int thin, const ChainStart& from, int threads, EvaluatorKind kind,
                     bool with_state, const SamplerSettings& sampler = SamplerSettings()) {
  forget_planned_memory();
  try {
    // The prior is read before the tables are built, which can take
    // gigabytes and minutes.
    const double shape = migration_shape(migration_prior);
    // The model lives for this one call, so no state passes from run to run. It must be
    // initialised from the isolates before it is sampled, and its results are put into the list
    // before it goes out of scope.
    Island model;
    model.initialise(isolates);
    const ChainEnd end = model.mcmc6f(shape, mutation_prior, recombination_prior,
                                      mutation_design, recombination_design, samples, burnin,
                                      thin, from, threads, kind, sampler);
    Rcpp::List result;
    result["hum_lik"] = model.hum_lik;
    result["evolution"] = model.evolution;
    result["accept"] = model.accept;
    // The state is added last and only on request, so island() returns three elements and
    // island_chain() four.
    if (with_state) result["state"] = end.state;
    return result;
  } catch (const std::bad_alloc&) {
    // Only a refused allocation ends up here. Errors raised with Rcpp::stop are of another
    // exception type and reach R with their own message.
    stop_out_of_memory();
  }
}

}  // namespace

Rcpp::List island(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                  Rcpp::NumericVector mutation_prior,
                  Rcpp::NumericVector recombination_prior,
                  Rcpp::NumericMatrix mutation_design,
                  Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                  int thin) {
  // The plain entry point fixes what island_chain lets the caller choose: a new start, one thread,
  // the fast evaluator, no returned state and, by run_model's default argument, the fixed sampler.
  return run_model(isolates, migration_prior, mutation_prior, recombination_prior,
                   mutation_design, recombination_design, samples, burnin, thin, ChainStart(),
                   1, EvaluatorKind::fast, false);
}

Rcpp::List island_chain(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                        Rcpp::NumericVector mutation_prior,
                        Rcpp::NumericVector recombination_prior,
                        Rcpp::NumericMatrix mutation_design,
                        Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                        int thin, SEXP start, int threads, SEXP evaluator, SEXP sampler) {
  if (threads == NA_INTEGER || threads < 1 || threads > max_threads) {
    Rcpp::stop("threads must be between 1 and " + std::to_string(max_threads));
  }
  // The evaluator, start and sampler are all parsed before run_model, so a malformed argument
  // fails before a model is built.
  const EvaluatorKind kind = evaluator_kind(evaluator);
  const ChainStart from = chain_start(start);
  const SamplerSettings settings = sampler_settings(sampler);
  return run_model(isolates, migration_prior, mutation_prior, recombination_prior,
                   mutation_design, recombination_design, samples, burnin, thin, from, threads,
                   kind, true, settings);
}

namespace {

// The draws a chain recorded, under their iteration numbers.
Rcpp::List recorded_list(const ChainRun& run) {
  Rcpp::List list(run.recorded.size());
  Rcpp::CharacterVector names(run.recorded.size());
  for (std::size_t k = 0; k < run.recorded.size(); ++k) {
    list[k] = run.recorded[k];
    names[k] = run.recorded_names[k];
  }
  // A chain that recorded nothing gives an empty list without a names attribute.
  if (!run.recorded.empty()) list.names() = names;
  return list;
}

// Pairs runs[k] with seeds[k] by position, so both must be in chain order and seeds at least as
// long as runs. The caller passes the same vector of streams it gave to run_side_by_side, once
// that call has returned.
Rcpp::List side_by_side_results(const std::vector<ChainRun>& runs,
                                const std::vector<Rcpp::RObject>& seeds) {
  Rcpp::List results(runs.size());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    results[k] = Rcpp::List::create(
        Rcpp::Named("hum_lik") = recorded_list(runs[k]),
        Rcpp::Named("evolution") = runs[k].evolution, Rcpp::Named("accept") = runs[k].accept,
        Rcpp::Named("state") = runs[k].state, Rcpp::Named("random") = seeds[k]);
  }
  return results;
}

}  // namespace

// One model serves every chain: scoring reads it and never changes it.
Rcpp::List island_chains(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                         Rcpp::NumericVector mutation_prior,
                         Rcpp::NumericVector recombination_prior,
                         Rcpp::NumericMatrix mutation_design,
                         Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                         int thin, SEXP starts, SEXP seeds, int threads, SEXP evaluator,
                         SEXP sampler) {
  if (threads == NA_INTEGER || threads < 1 || threads > max_threads) {
    Rcpp::stop("threads must be between 1 and " + std::to_string(max_threads));
  }
  const EvaluatorKind kind = evaluator_kind(evaluator);
  const SamplerSettings settings = sampler_settings(sampler);
  if (TYPEOF(starts) != VECSXP || Rf_length(starts) < 1) {
    Rcpp::stop("starts must be a list of one start (NULL or a state) per chain");
  }
  // Equal lengths are required because the loop below reads both lists with one index and
  // VECTOR_ELT is given no other bound.
  if (TYPEOF(seeds) != VECSXP || Rf_length(seeds) != Rf_length(starts)) {
    Rcpp::stop("seeds must be a list of one .Random.seed per chain, as long as starts");
  }
  const int chains = Rf_length(starts);
  std::vector<ChainStart> from;
  std::vector<Rcpp::RObject> streams;
  for (int k = 0; k < chains; ++k) {
    // An element may be NULL, which starts that chain afresh while others continue from a state.
    from.push_back(chain_start(VECTOR_ELT(starts, k)));
    streams.emplace_back(VECTOR_ELT(seeds, k));
  }
  forget_planned_memory();
  try {
    const double shape = migration_shape(migration_prior);
    Island model;
    model.initialise(isolates);
    // Every chain's start is checked before precalc, so a bad last start is reported before the
    // tables are computed.
    for (const ChainStart& start : from) {
      model.check_sampler_arguments(shape, mutation_prior, recombination_prior,
                                    mutation_design, recombination_design, samples, burnin,
                                    thin, start);
    }
    const bool straightforward = kind == EvaluatorKind::straightforward;
    // The match tables are requested only for the straightforward evaluator, whose likelihoods
    // stop with an error when they are absent.
    model.precalc(straightforward);
    // The design matrices are copied into plain storage and the priors read out as numbers, so
    // chains on their own threads need not touch R objects for them. The priors are indexed only
    // after the argument checks above.
    const ChainSetup setup{
        shape,
        {checked::get(mutation_prior, 0), checked::get(mutation_prior, 1)},
        {checked::get(recombination_prior, 0), checked::get(recombination_prior, 1)},
        PlainMatrix(mutation_design),
        PlainMatrix(recombination_design),
        settings};
    Rcpp::List results;
    if (straightforward) {
      // It is scored on the main thread alone: the chains take turns.
      std::vector<std::unique_ptr<StraightforwardEvaluator>> evaluators;
      for (int k = 0; k < chains; ++k) {
        evaluators.push_back(std::make_unique<StraightforwardEvaluator>(model));
      }
      const std::vector<ChainRun> runs = run_side_by_side(
          setup, evaluators, from, model.ng, samples, burnin, thin, streams, 0, false);
      results = side_by_side_results(runs, streams);
    } else {
      // False for "fast-no-early-rejection", which otherwise takes this same branch. The threads
      // are split below so that the job threads and the pool share the total: 8 threads and 3
      // chains give 3 job threads and a pool size of 8 - 3 + 1 = 6; 2 threads and 5 chains give 2
      // and 1; a single thread gives 0 and 1.
      const bool early = kind == EvaluatorKind::fast;
      // One job thread per chain, or one per thread when there are fewer;
      // on one thread the chains are scored in turn on this one.
      const int job_threads = threads < 2 ? 0 : (threads < chains ? threads : chains);
      // The threads left are workers of one pool that every chain's rounds
      // share: a worker idle in one chain's round works in another's, so
      // that no thread spins while a chain has tasks waiting. It outlives
      // the evaluators.
      ThreadPool pool(threads - std::max(job_threads, 1) + 1, chains);
      std::vector<std::unique_ptr<FastEvaluator>> evaluators;
      for (int k = 0; k < chains; ++k) {
        // All evaluators share the model and the pool; k tells the pool's chains apart and runs
        // below the chain count the pool was built with.
        evaluators.push_back(std::make_unique<FastEvaluator>(model, pool, k, early));
      }
      const std::vector<ChainRun> runs = run_side_by_side(
          setup, evaluators, from, model.ng, samples, burnin, thin, streams, job_threads, early);
      results = side_by_side_results(runs, streams);
    }
    Rcpp::Rcout << std::endl;
    return results;
  } catch (const std::bad_alloc&) {
    stop_out_of_memory();
  }
}

// Reports the compiled tables of moves and trace blocks, so that R code can read them from here.
// moves[m] and weights[m] describe the same move, and the order is that of the C++ arrays; no
// model or data is needed.
Rcpp::List sampler_layout() {
  Rcpp::CharacterVector moves(move_count);
  Rcpp::NumericVector weights(move_count);
  for (int m = 0; m < move_count; ++m) {
    moves[m] = move_specs[m].name;
    weights[m] = move_specs[m].weight;
  }
  Rcpp::CharacterVector trace(trace_block_count);
  for (int k = 0; k < trace_block_count; ++k) trace[k] = trace_blocks[k];
  return Rcpp::List::create(Rcpp::Named("moves") = moves, Rcpp::Named("weights") = weights,
                            Rcpp::Named("trace") = trace);
}
