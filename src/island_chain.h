// One Markov chain of the island model: its state, its acceptance counts
// and its source of random numbers, stepped one iteration at a time
// (propose, evaluate, decide). The chain is written once over either
// evaluator (FastEvaluator, StraightforwardEvaluator), which share their
// member functions; it is instantiated for both in island_chain.cpp.
#ifndef TARNWICK_ISLAND_CHAIN_H
#define TARNWICK_ISLAND_CHAIN_H

#include <Rcpp.h>

#include <array>
#include <string>
#include <vector>

#include "island.h"
#include "island_parameters.h"
#include "island_random.h"

// The moves, in the order of their weights: a draw of the chain picks the
// first move whose cumulative weight reaches its uniform, so the order and
// the weights fix every seeded run. R reads them through
// _tarnwick_sampler_layout.
enum class Move {
  migration_swap,
  migration_scale,
  mutation_swap,
  mutation_scale,
  recombination_swap,
  recombination_scale
};
const int move_count = 6;
struct MoveSpec {
  const char* name;
  double weight;  // before normalising over the moves
};
extern const MoveSpec move_specs[move_count];

// The blocks of a trace row, in column order: the iteration, migration row
// by row, mutation and recombination (their first column, one per group),
// the source log-likelihood.
const int trace_block_count = 5;
extern const char* const trace_blocks[trace_block_count];

// What a chain is given: the priors' shapes, the design matrices and the
// sampler.
struct ChainSetup {
  double migration_prior;
  double mutation_prior[2];
  double recombination_prior[2];
  PlainMatrix mutation_design;
  PlainMatrix recombination_design;
  SamplerSettings sampler;
};

// The adaptive sampler's steps: the log of the standard deviation of the
// log-normal step of each raw parameter (migration_raw row by row, then
// mutation_coef and recombination_coef column by column), and the
// proposals of each that adapted it. Both travel in the chain's end state,
// so that a continued chain adapts (or keeps its frozen steps) exactly as
// the chain that never stopped.
struct Adaptation {
  static constexpr double target = 0.44;
  std::vector<double> log_step;
  std::vector<double> adapted;
  // Robbins-Monro on the log step with the decaying gain n^-0.6 of the
  // parameter's n-th adapting proposal.
  void update(int k, bool accepted);
};

// Where the chain stands.
struct ChainState {
  PlainMatrix migration_raw, migration;
  PlainMatrix mutation_coef, mutation;
  PlainMatrix recombination_coef, recombination;
  AlleleTable b;
  double loglik = 0.0;
  int iteration = 0;
};

template <class E>
class Chain {
 public:
  // Draws the starting state from the priors, or takes `start` as given,
  // and scores it.
  Chain(const ChainSetup& setup, E& evaluator, const ChainStart& start, int ng);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // One iteration: propose(choose_move()), evaluate(), decide().
  void step();
  Move choose_move();
  // Changes the state in place to the move's proposal, keeping aside what
  // it changed.
  void propose(Move move);
  // Scores the proposal; the evaluator may settle its acceptance test.
  void evaluate();
  // Accepts the proposal by the Metropolis-Hastings rule, or undoes it;
  // counts the outcome. True when accepted.
  bool decide();
  // An iteration that records instead of moving.
  void skip() { state_.iteration += 1; }

  const ChainState& state() const { return state_; }
  ModelParameters parameters() const {
    return ModelParameters{state_.migration, state_.b, state_.mutation, state_.recombination};
  }
  Rcpp::NumericMatrix human_loglik() { return evaluator_.human_loglik(parameters()); }
  // Accepted (column 0) and rejected (column 1) proposals of each move.
  Rcpp::NumericMatrix accept_counts() const;
  // The raw parameters and the iteration count: what a continued run
  // starts from.
  Rcpp::List end_state() const;
  // Proposals whose scoring stopped once their rejection was proved.
  double abandoned() const { return abandoned_; }

  // The standard deviation of the log of each scale move's proposal
  // (the fixed sampler's steps).
  std::array<double, move_count> step_size;
  const Adaptation& adaptation() const { return adaptation_; }

 private:
  void propose_migration(Move move);
  void propose_coefficients(Move move);
  void undo();
  // The standard deviation of a scale move's step of raw parameter k.
  double step_of(Move move, int k) const;

  const ChainSetup& setup_;
  E& evaluator_;
  int ng_;
  RandomSource random_;
  ChainState state_;
  std::array<double, move_count> weights_;  // normalised
  std::array<std::array<double, 2>, move_count> accept_{};
  double abandoned_ = 0.0;
  Adaptation adaptation_;

  // The pending proposal: its move, its prior and proposal term, its score,
  // its acceptance test, and what it keeps aside to undo itself (the old
  // row of the raw and normalised migration matrices, the pool row it
  // replaced, the old coefficients of the row it moved and the old
  // probability rows).
  Move move_ = Move::migration_swap;
  double term_ = 0.0;
  double loglik_prop_ = 0.0;
  AcceptanceTest test_;
  int row_ = 0;
  int parameter_ = -1;  // the raw parameter a scale move changed
  double c0_ = 0.0, c1_ = 0.0;
  std::vector<double> saved_raw_, saved_migration_, saved_probabilities_;
  std::vector<int> changed_rows_;
  std::vector<std::vector<double>> spare_pool_row_;
};

// One chain run whole: its trace, the human likelihoods of its recorded
// iterations under their iteration numbers, its acceptance counts, the
// state it ended in, and its proposals abandoned once their rejection was
// proved.
struct ChainRun {
  Rcpp::NumericMatrix evolution, accept;
  std::vector<std::string> recorded_names;
  std::vector<Rcpp::NumericMatrix> recorded;
  Rcpp::List state;
  double abandoned = 0.0;
};

// Runs (samples + burnin) x thin iterations of a chain from `start`: every
// thin-th iteration after the burn-in records instead of moving.
// Iterations are numbered along the whole chain, so that a continued run
// names and traces its draws as the uninterrupted one does.
template <class E>
ChainRun run_chain(const ChainSetup& setup, E& evaluator, const ChainStart& start, int ng,
                   int samples, int burnin, int thin);

#endif
