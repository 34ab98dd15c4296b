// The island model of one attribution run: the isolate table digested into
// per-group tables, the allele-match tables precomputed from them, the
// likelihoods, the parameter transforms on R matrices and the sampler's
// entry, which runs one Chain (island_chain.h) scored by one of the two
// evaluators (island_fast.h, island_straightforward.h).
#ifndef TARNWICK_ISLAND_H
#define TARNWICK_ISLAND_H

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "checked.h"
#include "island_parameters.h"
#include "island_random.h"
#include "logdouble.h"

// The model parameters one evaluation reads: the chain's current state, or
// its proposal, which is the same state changed in place.
struct ModelParameters {
  const PlainMatrix& migration;
  const AlleleTable& b;
  const PlainMatrix& mutation;
  const PlainMatrix& recombination;
};

// Which evaluator scores the chain: the fast one (which may stop scoring a
// proposal it has proved rejected, or not), or the straightforward one that
// every fast path must reproduce bit for bit.
enum class EvaluatorKind { fast, fast_without_early_rejection, straightforward };

// The Metropolis-Hastings test of one proposal, as the evaluator may settle
// it early: the proposal accepts when term + (loglik_prop - loglik) >= 0, or
// else when a uniform u < exp of that ratio. An evaluator that proves the
// ratio below 0 draws u at once from the chain's `uniforms` (the chain would
// draw it next, and nothing in between), and when u then proves rejection
// it stops scoring and sets `abandoned`.
struct AcceptanceTest {
  double term = 0.0;
  double loglik = 0.0;
  RandomSource* uniforms = nullptr;
  bool drawn = false;
  double u = 0.0;
  bool abandoned = false;
};

// Refuses a table of `bytes` past memory_limit_bytes with the sized
// message, before anything of that size is allocated.
void check_table_size(double bytes, const char* what);

// The same for any request sized from the input: stops with `message`
// past the limit, and otherwise keeps it if it is the largest so far.
void plan_memory(double bytes, const std::string& message);

// A request below the limit can still be refused by the system (a limit on
// address space, a machine short of memory). The run routines then stop
// with the message of the largest request planned since
// forget_planned_memory(), not with a bare std::bad_alloc.
void forget_planned_memory();
[[noreturn]] void stop_out_of_memory();

// Tables sized from the input are refused past this many bytes: a request
// for tens of gigabytes would otherwise take the R session down.
const double memory_limit_bytes = 4.0 * 1024 * 1024 * 1024;

// The two factors of one locus: the allele matches the ancestor's, or not.
struct LocusFactors {
  double match;
  double mismatch;
};

// A source isolate's locus, with frequency f of its allele in its own group
// of N isolates (left out of it), pool value p of the allele in its group's
// pool b and own-group migration weight d. Factors below 1e-7 are cut to 0.
inline LocusFactors source_locus_factors(int N, double d, double mut1, double rec0,
                                         double rec1, double f, double p) {
  // With a single isolate in the group nothing is left once it is taken
  // out, so its leave-one-out frequency is 0 rather than 0/0.
  const double loo =
      N == 1 ? 0.0 : (static_cast<double>(N) * f - 1.0) / static_cast<double>(N - 1);
  const double pool = ((loo * d) + (p - d * f)) * mut1;
  LocusFactors x{mut1 * rec1 + rec0 * pool, pool * rec0};
  if (std::fabs(x.match) < 1e-7) x.match = 0.0;
  if (std::fabs(x.mismatch) < 1e-7) x.mismatch = 0.0;
  return x;
}

// The factors of one locus of an evaluated profile: a flagged locus (its
// allele unique to its type within its group, or novel in a human) takes
// the mutation probability m0 whatever the ancestor's allele; any other
// takes its own match and mismatch factors, formed by `factors()` only
// then. Every evaluator reads this one rule, so that they agree.
template <class Factors>
inline LocusFactors locus_factors(bool flagged, double m0, Factors factors) {
  if (flagged) return LocusFactors{m0, m0};
  return factors();
}

// A human isolate's locus, with pool value p of its allele; negative
// factors are clamped at 0.
inline LocusFactors human_locus_factors(double mut1, double rec0, double rec1, double p) {
  LocusFactors x{rec1 * mut1 + (mut1 * rec0) * p, p * (mut1 * rec0)};
  if (x.mismatch < 0.0) x.mismatch = 0.0;
  if (x.match < 0.0) x.match = 0.0;
  return x;
}

// Where a chain starts. Without a given state it draws one from the priors
// at iteration 0; with one (the raw parameters a run ended in and the
// iterations it had made) it goes on exactly as the run that never stopped,
// provided R's random-number state is the one that run ended with.
struct ChainStart {
  bool given = false;
  Rcpp::NumericMatrix migration_raw;
  Rcpp::NumericMatrix mutation_coef;
  Rcpp::NumericMatrix recombination_coef;
  int iteration = 0;
  // The adaptive sampler's steps as the run left them (see Adaptation);
  // empty for a fresh chain or the fixed sampler.
  std::vector<double> log_step;
  std::vector<double> adapted;
};

// How a chain proposes. The fixed sampler makes every move with the fixed
// steps of `step_size`. The adaptive one makes no swap (the coefficient swaps
// are almost never accepted; without the migration swap the scale moves,
// which it gives more proposals, gained 20% more effective draws per
// iteration on the bundled data) and gives every raw parameter its own log
// step, adapted toward an acceptance of 0.44 until the chain reaches
// iteration `adapt_until` (the end of the burn-in) and frozen from then on,
// so that the kept chain is an ordinary Metropolis-Hastings chain.
struct SamplerSettings {
  bool adaptive = false;
  int adapt_until = 0;
};

// Where a chain ended: its raw parameters and iteration count (what a
// continued run starts from), and its proposals whose scoring stopped once
// their rejection was proved.
struct ChainEnd {
  Rcpp::List state;
  double abandoned = 0.0;
};

// The evaluator named by a run's `evaluator` argument: "fast",
// "straightforward", or "fast-no-early-rejection" (the fast one scoring
// every proposal to the end, for comparison); any other value is an error
// naming the argument.
EvaluatorKind evaluator_kind(SEXP name);

class Island {
 public:
  int ng;
  std::vector<Rcpp::IntegerMatrix> group_st_alleles;
  Rcpp::IntegerVector group_isolates;
  Rcpp::IntegerVector group_st_count;
  std::vector<std::vector<double>> st_isolates;
  AlleleTable allele_freq;
  int nloc;
  Rcpp::IntegerMatrix human_alleles;
  Rcpp::LogicalMatrix human_novel;
  std::vector<Rcpp::LogicalMatrix> st_allele_unique;
  // Allele agreement, one byte per locus, in flat owned storage:
  // human_st_match holds [h][g][i][l] and st_st_match [g][i][g2][j][l],
  // reached through the row functions below.
  std::vector<unsigned char> human_st_match;
  std::vector<unsigned char> st_st_match;
  Rcpp::NumericMatrix evolution;
  Rcpp::NumericMatrix accept;
  Rcpp::List hum_lik;

  // st_offset[g] = S_0 + ... + S_{g-1}: the position of group g's first
  // sequence type among all source sequence types; st_offset[ng] = total.
  // The match tables are laid out by it.
  std::vector<std::size_t> st_offset;

  bool match_tables_built = false;

  Island();
  ~Island();
  Island(const Island&) = delete;
  Island& operator=(const Island&) = delete;

  void initialise(Rcpp::IntegerMatrix isolates);
  // The straightforward evaluator's allele match tables are built only
  // when it is the one that will read them (they are the run's largest).
  void precalc(bool match_tables = true);
  bool has_match_tables() const { return match_tables_built; }

  // Row of L match flags of human h against sequence type i of group g.
  const unsigned char* human_st_row(int h, int g, int i) const {
    return &human_st_match[(static_cast<std::size_t>(h) * st_offset[ng] +
                            st_offset[g] + i) * nloc];
  }
  // Row of L match flags of sequence type i of group g against type j of g2.
  const unsigned char* st_st_row(int g, int i, int g2, int j) const {
    return &st_st_match[((st_offset[g] + i) * st_offset[ng] + st_offset[g2] + j) *
                        nloc];
  }

  // Likelihoods, on the chain's plain matrices (M = PlainMatrix); the test
  // module instantiates them on R matrices too, which run the same
  // arithmetic. likHi6 is the human likelihood's legacy name (version 6).
  template <class M>
  void source_factors(int g, int i, const M& migration, const AlleleTable& b,
                      const M& mutation, const M& recombination,
                      std::vector<double>& match_factor,
                      std::vector<double>& mismatch_factor);
  template <class M>
  void human_factors(int h, int g, const AlleleTable& b, const M& mutation,
                     const M& recombination, std::vector<double>& match_factor,
                     std::vector<double>& mismatch_factor);
  template <class M>
  logdouble known_source_loglik_ij(int g, int i, const M& migration, const AlleleTable& b,
                                   const M& mutation, const M& recombination);
  template <class M>
  double known_source_loglik(const M& migration, const AlleleTable& b, const M& mutation,
                             const M& recombination);
  template <class M>
  double likHi6(int h, int g, const M& migration, const AlleleTable& b, const M& mutation,
                const M& recombination);

  // Parameter transforms on R matrices; the chain updates its plain state
  // one row at a time with the free row functions of island_parameters.h.
  Rcpp::NumericVector normalise(const Rcpp::NumericVector& x);
  Rcpp::NumericMatrix normalise_rows(const Rcpp::NumericMatrix& m);
  Rcpp::NumericMatrix matrix_product(const Rcpp::NumericMatrix& left,
                                     const Rcpp::NumericMatrix& right);
  AlleleTable calc_b(const Rcpp::NumericMatrix& migration);
  std::vector<std::vector<double>> calc_b_row(const Rcpp::NumericMatrix& migration, int g);

  // Sampler: mcmc6f is the sampler's legacy name (version 6 of the fixed
  // sampler); it runs one chain and returns where it ended.
  ChainEnd mcmc6f(double migration_prior, const Rcpp::NumericVector& mutation_prior,
                  const Rcpp::NumericVector& recombination_prior,
                  const Rcpp::NumericMatrix& mutation_design,
                  const Rcpp::NumericMatrix& recombination_design, int samples, int burnin,
                  int thin, const ChainStart& start = ChainStart(), int threads = 1,
                  EvaluatorKind evaluator = EvaluatorKind::fast,
                  const SamplerSettings& sampler = SamplerSettings());
  int multinom(const Rcpp::NumericVector& p);
  int sample(int n);
  // Stops on arguments a chain cannot run with (chains run side by side
  // check theirs before any starts).
  void check_sampler_arguments(double migration_prior,
                               const Rcpp::NumericVector& mutation_prior,
                               const Rcpp::NumericVector& recombination_prior,
                               const Rcpp::NumericMatrix& mutation_design,
                               const Rcpp::NumericMatrix& recombination_design,
                               int samples, int burnin, int thin,
                               const ChainStart& start) const;

 private:
  void group_tables(const Rcpp::IntegerMatrix& isolates, const std::vector<int>& st_index,
                    const std::vector<int>& first_row, const std::vector<int>& max_allele);
};

// Writes one row of the parameter trace, from the chain's plain state (M =
// PlainMatrix); the test module instantiates it on R matrices too.
template <class M>
void append_traces(int iteration, const M& migration, const M& mutation, const M& recombination,
                   double loglik, Rcpp::NumericMatrix& evolution, int row);

// The attribution run: reads the table, runs the sampler, returns
// list(hum_lik, evolution, accept).
Rcpp::List island(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                  Rcpp::NumericVector mutation_prior,
                  Rcpp::NumericVector recombination_prior,
                  Rcpp::NumericMatrix mutation_design,
                  Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                  int thin);

// A run that continues a chain from `start` (or starts one when `start` is
// R's NULL), on `threads` worker threads, scored by the evaluator named
// "fast" or "straightforward", with the sampler `sampler` (NULL for the
// fixed one, or list(adapt_until) for the adaptive one):
// list(hum_lik, evolution, accept, state), where state is what the next
// continuation starts from.
Rcpp::List island_chain(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                        Rcpp::NumericVector mutation_prior,
                        Rcpp::NumericVector recombination_prior,
                        Rcpp::NumericMatrix mutation_design,
                        Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                        int thin, SEXP start, int threads, SEXP evaluator, SEXP sampler);

// The sampler's layout as data, for R to read instead of restating it:
// list(moves = the move names in the order of their weights, weights = their
// weights before normalising, trace = the blocks of a trace row in column
// order).
Rcpp::List sampler_layout();

#endif
