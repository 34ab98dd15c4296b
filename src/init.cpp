// Registration with R and the frames of the .Call routines.
//
// Each frame enters R's random-number scope, converts its arguments from the
// last to the first (declarations run in order, so they are written in
// reverse), calls its entry function, and turns any escaping exception into
// an R condition through Rcpp's BEGIN_RCPP / END_RCPP. User interrupts are
// held off while a routine runs, so that R never jumps over its C++ frames;
// long loops poll for them.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "interrupts.h"
#include "island.h"
#include "island_chains.h"
#include "log_lik.h"

namespace {

// A list argument: a list is used as it is; anything else goes through R's
// as.list(), and a failure of that call is reported as a failed conversion.
// The value is quoted in the call so that a symbol or a call passed as data
// is converted, not evaluated.
class list_argument {
 public:
  explicit list_argument(SEXP x) : value_(convert(x)) {}
  operator Rcpp::List() const { return value_; }

 private:
  static Rcpp::List convert(SEXP x) {
    if (TYPEOF(x) == VECSXP) return Rcpp::List(x);
    Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), x));
    Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
    int failed = 0;
    Rcpp::Shield<SEXP> result(R_tryEvalSilent(call, R_BaseEnv, &failed));
    if (failed) {
      throw Rcpp::not_compatible("Could not convert using R function: as.list.");
    }
    return Rcpp::List(static_cast<SEXP>(result));
  }
  Rcpp::List value_;
};

}  // namespace

extern "C" SEXP _tarnwick_log_lik(SEXP humansSEXP, SEXP likSEXP,
                                  SEXP log_oddsSEXP) {
  BEGIN_RCPP
  interrupt_suspension no_jumps;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type log_odds(log_oddsSEXP);
  list_argument lik(likSEXP);
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type humans(humansSEXP);
  rcpp_result_gen = Rcpp::wrap(log_lik(humans, lik, log_odds));
  no_jumps.deliver_pending();
  return rcpp_result_gen;
  END_RCPP
}

namespace {

// The nine arguments of an attribution run, converted from the last to the
// first: members are initialised in the order they are declared, so they
// are declared in reverse.
struct run_arguments {
  run_arguments(SEXP isolates_, SEXP migration_prior_, SEXP mutation_prior_,
                SEXP recombination_prior_, SEXP mutation_design_,
                SEXP recombination_design_, SEXP samples_, SEXP burnin_, SEXP thin_)
      : thin(thin_),
        burnin(burnin_),
        samples(samples_),
        recombination_design(recombination_design_),
        mutation_design(mutation_design_),
        recombination_prior(recombination_prior_),
        mutation_prior(mutation_prior_),
        migration_prior(migration_prior_),
        isolates(isolates_) {}
  Rcpp::traits::input_parameter<int>::type thin;
  Rcpp::traits::input_parameter<int>::type burnin;
  Rcpp::traits::input_parameter<int>::type samples;
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type recombination_design;
  Rcpp::traits::input_parameter<Rcpp::NumericMatrix>::type mutation_design;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type recombination_prior;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type mutation_prior;
  Rcpp::traits::input_parameter<Rcpp::NumericVector>::type migration_prior;
  Rcpp::traits::input_parameter<Rcpp::IntegerMatrix>::type isolates;
};

}  // namespace

extern "C" SEXP _tarnwick_island(SEXP isolatesSEXP, SEXP migration_priorSEXP,
                                 SEXP mutation_priorSEXP, SEXP recombination_priorSEXP,
                                 SEXP mutation_designSEXP, SEXP recombination_designSEXP,
                                 SEXP samplesSEXP, SEXP burninSEXP, SEXP thinSEXP) {
  BEGIN_RCPP
  interrupt_suspension no_jumps;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  run_arguments a(isolatesSEXP, migration_priorSEXP, mutation_priorSEXP,
                  recombination_priorSEXP, mutation_designSEXP, recombination_designSEXP,
                  samplesSEXP, burninSEXP, thinSEXP);
  rcpp_result_gen = Rcpp::wrap(island(a.isolates, a.migration_prior, a.mutation_prior,
                                      a.recombination_prior, a.mutation_design,
                                      a.recombination_design, a.samples, a.burnin, a.thin));
  no_jumps.deliver_pending();
  return rcpp_result_gen;
  END_RCPP
}

// The chain run of the R layer with the fixed sampler: the registered
// run's arguments, then the state to continue from (NULL for a fresh chain),
// the thread count and the evaluator ("fast" or "straightforward"). It keeps
// its twelve arguments, which stored callers pass.
extern "C" SEXP _tarnwick_island_chain_sampler(
    SEXP isolatesSEXP, SEXP migration_priorSEXP, SEXP mutation_priorSEXP,
    SEXP recombination_priorSEXP, SEXP mutation_designSEXP, SEXP recombination_designSEXP,
    SEXP samplesSEXP, SEXP burninSEXP, SEXP thinSEXP, SEXP startSEXP, SEXP threadsSEXP,
    SEXP evaluatorSEXP, SEXP samplerSEXP);
extern "C" SEXP _tarnwick_island_chain(SEXP isolatesSEXP, SEXP migration_priorSEXP,
                                       SEXP mutation_priorSEXP, SEXP recombination_priorSEXP,
                                       SEXP mutation_designSEXP,
                                       SEXP recombination_designSEXP, SEXP samplesSEXP,
                                       SEXP burninSEXP, SEXP thinSEXP, SEXP startSEXP,
                                       SEXP threadsSEXP, SEXP evaluatorSEXP) {
  return _tarnwick_island_chain_sampler(isolatesSEXP, migration_priorSEXP, mutation_priorSEXP,
                                        recombination_priorSEXP, mutation_designSEXP,
                                        recombination_designSEXP, samplesSEXP, burninSEXP,
                                        thinSEXP, startSEXP, threadsSEXP, evaluatorSEXP,
                                        R_NilValue);
}

// The chain run with its sampler as a trailing argument: NULL for the
// fixed one (the chain of _tarnwick_island_chain), or list(adapt_until) for
// the adaptive one.
extern "C" SEXP _tarnwick_island_chain_sampler(
    SEXP isolatesSEXP, SEXP migration_priorSEXP, SEXP mutation_priorSEXP,
    SEXP recombination_priorSEXP, SEXP mutation_designSEXP, SEXP recombination_designSEXP,
    SEXP samplesSEXP, SEXP burninSEXP, SEXP thinSEXP, SEXP startSEXP, SEXP threadsSEXP,
    SEXP evaluatorSEXP, SEXP samplerSEXP) {
  BEGIN_RCPP
  interrupt_suspension no_jumps;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  Rcpp::traits::input_parameter<int>::type threads(threadsSEXP);
  run_arguments a(isolatesSEXP, migration_priorSEXP, mutation_priorSEXP,
                  recombination_priorSEXP, mutation_designSEXP, recombination_designSEXP,
                  samplesSEXP, burninSEXP, thinSEXP);
  rcpp_result_gen = Rcpp::wrap(island_chain(a.isolates, a.migration_prior, a.mutation_prior,
                                            a.recombination_prior, a.mutation_design,
                                            a.recombination_design, a.samples, a.burnin,
                                            a.thin, startSEXP, threads, evaluatorSEXP,
                                            samplerSEXP));
  no_jumps.deliver_pending();
  return rcpp_result_gen;
  END_RCPP
}

// The chains of a fit side by side: the registered run's arguments, then a
// list of starts and a list of the chains' random streams (.Random.seed
// values), the threads of all chains, the evaluator and the sampler (NULL
// for the fixed one, as in _tarnwick_island_chain_sampler). No random-number
// scope here: the routine puts each chain's stream in place and saves it
// itself.
extern "C" SEXP _tarnwick_island_chains(SEXP isolatesSEXP, SEXP migration_priorSEXP,
                                        SEXP mutation_priorSEXP, SEXP recombination_priorSEXP,
                                        SEXP mutation_designSEXP,
                                        SEXP recombination_designSEXP, SEXP samplesSEXP,
                                        SEXP burninSEXP, SEXP thinSEXP, SEXP startsSEXP,
                                        SEXP seedsSEXP, SEXP threadsSEXP, SEXP evaluatorSEXP,
                                        SEXP samplerSEXP) {
  BEGIN_RCPP
  interrupt_suspension no_jumps;
  Rcpp::RObject rcpp_result_gen;
  Rcpp::traits::input_parameter<int>::type threads(threadsSEXP);
  run_arguments a(isolatesSEXP, migration_priorSEXP, mutation_priorSEXP,
                  recombination_priorSEXP, mutation_designSEXP, recombination_designSEXP,
                  samplesSEXP, burninSEXP, thinSEXP);
  rcpp_result_gen = Rcpp::wrap(island_chains(a.isolates, a.migration_prior, a.mutation_prior,
                                             a.recombination_prior, a.mutation_design,
                                             a.recombination_design, a.samples, a.burnin,
                                             a.thin, startsSEXP, seedsSEXP, threads,
                                             evaluatorSEXP, samplerSEXP));
  no_jumps.deliver_pending();
  return rcpp_result_gen;
  END_RCPP
}

// The move order and weights and the trace layout of the sampler.
extern "C" SEXP _tarnwick_sampler_layout() {
  BEGIN_RCPP
  return sampler_layout();
  END_RCPP
}

namespace {

template <typename F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

const R_CallMethodDef call_methods[] = {
    {"_tarnwick_log_lik", routine(&_tarnwick_log_lik), 3},
    {"_tarnwick_island", routine(&_tarnwick_island), 9},
    {"_tarnwick_island_chain", routine(&_tarnwick_island_chain), 12},
    {"_tarnwick_island_chain_sampler", routine(&_tarnwick_island_chain_sampler), 13},
    {"_tarnwick_island_chains", routine(&_tarnwick_island_chains), 14},
    {"_tarnwick_sampler_layout", routine(&_tarnwick_sampler_layout), 0},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_tarnwick(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
