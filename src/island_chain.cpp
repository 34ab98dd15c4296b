// The chain's moves and steps and the run of one chain from start to end.
#include "island_chain.h"

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "checked.h"
#include "interrupts.h"
#include "island_fast.h"
#include "island_straightforward.h"

const MoveSpec move_specs[move_count] = {
    {"migration swap", 8.4},     {"migration scale", 42},  {"mutation swap", 2.4},
    {"mutation scale", 12},      {"recombination swap", 2.4}, {"recombination scale", 12}};

const char* const trace_blocks[trace_block_count] = {"iteration", "migration", "mutation",
                                                     "recombination", "loglik"};

int Island::multinom(const Rcpp::NumericVector& p) {
  double u = RandomSource().uniform();
  for (R_xlen_t i = 0; i < p.size(); ++i) {
    u = u - checked::get(p, i);
    if (u <= 0) return static_cast<int>(i);
  }
  Rcpp::stop("Problem in multinom");
}

int Island::sample(int n) { return RandomSource().index(n); }

namespace {

// Bitwise equality: the same bits in, the same operations, the same bits out.
bool same_bits(double x, double y) {
  std::uint64_t a, b;
  std::memcpy(&a, &x, sizeof a);
  std::memcpy(&b, &y, sizeof b);
  return a == b;
}

// A chain's coefficients: as a continued run left them, or drawn from the
// prior's two shapes, row by row.
PlainMatrix starting_coef(const ChainStart& start, const Rcpp::NumericMatrix& given, int p,
                          const double* prior, RandomSource& random) {
  if (start.given) return PlainMatrix(given);
  PlainMatrix coef(p, 2);
  for (int r = 0; r < p; ++r) {
    coef(r, 0) = random.gamma(prior[0]);
    coef(r, 1) = random.gamma(prior[1]);
  }
  return coef;
}

bool is_migration(Move move) {
  return move == Move::migration_swap || move == Move::migration_scale;
}
bool is_mutation(Move move) { return move == Move::mutation_swap || move == Move::mutation_scale; }
bool is_swap(Move move) {
  return move == Move::migration_swap || move == Move::mutation_swap ||
         move == Move::recombination_swap;
}

// Steps past these only follow a target that is nearly flat in a parameter
// (e.g. with the likelihood switched off) and would overflow the log-normal
// draw; bounding them keeps every adapted step a usable proposal.
const double min_log_step = -9.0;
const double max_log_step = 3.0;

}  // namespace

void Adaptation::update(int k, bool accepted) {
  const double n = (adapted[k] += 1.0);
  const double gain = std::pow(n, -0.6);
  double x = log_step[k] + gain * ((accepted ? 1.0 : 0.0) - target);
  if (x < min_log_step) x = min_log_step;
  if (x > max_log_step) x = max_log_step;
  log_step[k] = x;
}

// A continued chain takes its raw parameters as they were left and draws
// nothing for them; everything derived is recomputed from them, which gives
// the very values the uninterrupted chain carried.
template <class E>
Chain<E>::Chain(const ChainSetup& setup, E& evaluator, const ChainStart& start, int ng)
    : setup_(setup), evaluator_(evaluator), ng_(ng) {
  step_size.fill(0.5);
  ChainState& s = state_;
  s.migration_raw = PlainMatrix(ng, ng);
  if (start.given) {
    s.migration_raw = PlainMatrix(start.migration_raw);
  } else {
    for (int i = 0; i < ng; ++i) {
      for (int j = 0; j < ng; ++j) s.migration_raw(i, j) = random_.gamma(setup.migration_prior);
    }
  }
  s.migration = PlainMatrix(ng, ng);
  for (int i = 0; i < ng; ++i) normalise_row(s.migration_raw, s.migration, i);
  s.b.assign(ng, {});
  {
    // With thousands of groups the table takes long enough to need polling.
    interrupt_poller poller;
    for (int g = 0; g < ng; ++g) {
      evaluator_.pool_row(s.migration, g, s.b[g]);
      poller.poll();
    }
  }
  const PlainMatrix& mx = setup.mutation_design;
  const PlainMatrix& rx = setup.recombination_design;
  s.mutation_coef =
      starting_coef(start, start.mutation_coef, mx.ncol, setup.mutation_prior, random_);
  s.mutation = PlainMatrix(ng, 2);
  for (int g = 0; g < ng; ++g) product_row(mx, s.mutation_coef, s.mutation, g);
  s.recombination_coef = starting_coef(start, start.recombination_coef, rx.ncol,
                                       setup.recombination_prior, random_);
  s.recombination = PlainMatrix(ng, 2);
  for (int g = 0; g < ng; ++g) product_row(rx, s.recombination_coef, s.recombination, g);
  s.loglik = evaluator_.source_loglik(parameters());
  evaluator_.settled(true);
  s.iteration = start.given ? start.iteration : 0;

  double weights[move_count];
  for (int m = 0; m < move_count; ++m) weights[m] = move_specs[m].weight;
  if (setup.sampler.adaptive) {
    weights[static_cast<int>(Move::migration_swap)] = 0.0;
    weights[static_cast<int>(Move::mutation_swap)] = 0.0;
    weights[static_cast<int>(Move::recombination_swap)] = 0.0;
    const std::size_t count = static_cast<std::size_t>(ng) * ng + 2 * mx.ncol + 2 * rx.ncol;
    if (start.log_step.empty()) {
      adaptation_.log_step.assign(count, std::log(0.5));
      adaptation_.adapted.assign(count, 0.0);
    } else {
      if (start.log_step.size() != count || start.adapted.size() != count) {
        Rcpp::stop("start$log_step and start$adapted must hold one value per raw parameter (" +
                   std::to_string(count) + ")");
      }
      adaptation_.log_step = start.log_step;
      adaptation_.adapted = start.adapted;
    }
  }
  normalise_values(weights, weights_.data(), move_count, 1);
  saved_raw_.assign(ng, 0.0);
  saved_migration_.assign(ng, 0.0);
  saved_probabilities_.assign(2 * static_cast<std::size_t>(ng), 0.0);
  changed_rows_.reserve(ng);
  spare_pool_row_ = s.b[0];
}

template <class E>
void Chain<E>::step() {
  propose(choose_move());
  evaluate();
  decide();
}

// The first move whose cumulative weight reaches a uniform.
template <class E>
Move Chain<E>::choose_move() {
  double u = random_.uniform();
  for (int m = 0; m < move_count; ++m) {
    u = u - weights_[m];
    if (u <= 0) return static_cast<Move>(m);
  }
  Rcpp::stop("Problem in multinom");
}

template <class E>
void Chain<E>::propose(Move move) {
  move_ = move;
  if (is_migration(move)) {
    propose_migration(move);
  } else {
    propose_coefficients(move);
  }
}

// A swap of two entries of a row of the raw migration matrix, or a
// log-normal step of one entry. Only that row of migration, and so only
// that row of the pool, changes.
template <class E>
void Chain<E>::propose_migration(Move move) {
  ChainState& s = state_;
  term_ = 0.0;
  const int i = random_.index(ng_);
  row_ = i;
  for (int j = 0; j < ng_; ++j) {
    saved_raw_[j] = s.migration_raw(i, j);
    saved_migration_[j] = s.migration(i, j);
  }
  if (is_swap(move)) {
    const int j1 = random_.index(ng_);
    int j2 = random_.index(ng_ - 1);
    if (j2 == j1) j2 = ng_ - 1;
    const double x1 = s.migration_raw(i, j1);
    s.migration_raw(i, j1) = s.migration_raw(i, j2);
    s.migration_raw(i, j2) = x1;
  } else {
    const int j = random_.index(ng_);
    const double m = s.migration_raw(i, j);
    parameter_ = i * ng_ + j;
    const double v = random_.lognormal(std::log(m), step_of(move, parameter_));
    s.migration_raw(i, j) = v;
    term_ = setup_.migration_prior * std::log(v / m) + (m - v);
  }
  normalise_row(s.migration_raw, s.migration, i);
  evaluator_.pool_row(s.migration, i, spare_pool_row_);
  std::swap(s.b[i], spare_pool_row_);
}

// A swap of the two coefficients of a row of the mutation or recombination
// coefficients, or a log-normal step of one of them.
template <class E>
void Chain<E>::propose_coefficients(Move move) {
  ChainState& s = state_;
  const bool mutation_block = is_mutation(move);
  PlainMatrix& coef = mutation_block ? s.mutation_coef : s.recombination_coef;
  const PlainMatrix& design = mutation_block ? setup_.mutation_design : setup_.recombination_design;
  const double* prior = mutation_block ? setup_.mutation_prior : setup_.recombination_prior;
  PlainMatrix& probabilities = mutation_block ? s.mutation : s.recombination;
  const int r = random_.index(coef.nrow);
  row_ = r;
  c0_ = coef(r, 0);
  c1_ = coef(r, 1);
  if (is_swap(move)) {
    coef(r, 0) = c1_;
    coef(r, 1) = c0_;
    term_ = (prior[1] - prior[0]) * std::log(c0_ / c1_);
  } else {
    const int k = random_.index(2);
    const double c = coef(r, k);
    parameter_ = ng_ * ng_ + r + k * coef.nrow +
                 (mutation_block ? 0 : 2 * setup_.mutation_design.ncol);
    const double v = random_.lognormal(std::log(c), step_of(move, parameter_));
    coef(r, k) = v;
    term_ = prior[k] * std::log(v / c) + (c - v);
  }
  // Row g of the product changes only where its term for row r does: with
  // the same bits in every term, its sum is the same.
  changed_rows_.clear();
  for (int g = 0; g < ng_; ++g) {
    const double x = design(g, r);
    if (same_bits(x * c0_, x * coef(r, 0)) && same_bits(x * c1_, x * coef(r, 1))) continue;
    changed_rows_.push_back(g);
    saved_probabilities_[2 * g] = probabilities(g, 0);
    saved_probabilities_[2 * g + 1] = probabilities(g, 1);
    product_row(design, coef, probabilities, g);
  }
}

template <class E>
double Chain<E>::step_of(Move move, int k) const {
  if (!setup_.sampler.adaptive) return step_size[static_cast<int>(move)];
  return std::exp(adaptation_.log_step[k]);
}

template <class E>
void Chain<E>::evaluate() {
  test_ = AcceptanceTest();
  test_.term = term_;
  test_.loglik = state_.loglik;
  test_.uniforms = &random_;
  loglik_prop_ = evaluator_.source_loglik(parameters(), &test_);
}

// No uniform is drawn when the ratio is at least 1. The evaluator may have
// drawn that uniform already, or proved rejection and stopped; the draws and
// the decision are the same either way.
template <class E>
bool Chain<E>::decide() {
  bool accepted = false;
  if (test_.abandoned) {
    abandoned_ += 1.0;
  } else {
    const double log_ratio = term_ + (loglik_prop_ - state_.loglik);
    accepted = log_ratio >= 0;
    if (accepted && test_.drawn) {
      Rcpp::stop("the evaluator drew an acceptance uniform for a ratio of at least 1");
    }
    if (!accepted) {
      const double u = test_.drawn ? test_.u : random_.uniform();
      accepted = u < std::exp(log_ratio);
    }
  }
  accept_[static_cast<int>(move_)][accepted ? 0 : 1] += 1.0;
  if (setup_.sampler.adaptive && !is_swap(move_) &&
      state_.iteration < setup_.sampler.adapt_until) {
    adaptation_.update(parameter_, accepted);
  }
  evaluator_.settled(accepted);
  if (accepted) {
    state_.loglik = loglik_prop_;
  } else {
    undo();
  }
  state_.iteration += 1;
  return accepted;
}

template <class E>
void Chain<E>::undo() {
  ChainState& s = state_;
  const int i = row_;
  if (is_migration(move_)) {
    for (int j = 0; j < ng_; ++j) {
      s.migration_raw(i, j) = saved_raw_[j];
      s.migration(i, j) = saved_migration_[j];
    }
    std::swap(s.b[i], spare_pool_row_);
    return;
  }
  const bool mutation_block = is_mutation(move_);
  PlainMatrix& coef = mutation_block ? s.mutation_coef : s.recombination_coef;
  PlainMatrix& probabilities = mutation_block ? s.mutation : s.recombination;
  coef(i, 0) = c0_;
  coef(i, 1) = c1_;
  for (const int g : changed_rows_) {
    probabilities(g, 0) = saved_probabilities_[2 * g];
    probabilities(g, 1) = saved_probabilities_[2 * g + 1];
  }
}

template <class E>
Rcpp::NumericMatrix Chain<E>::accept_counts() const {
  Rcpp::NumericMatrix accept = checked::zero_matrix(move_count, 2);
  for (int m = 0; m < move_count; ++m) {
    for (int k = 0; k < 2; ++k) checked::set(accept, m, k, accept_[m][k]);
  }
  return accept;
}

template <class E>
Rcpp::List Chain<E>::end_state() const {
  Rcpp::List state =
      Rcpp::List::create(Rcpp::Named("migration_raw") = state_.migration_raw.to_r(),
                         Rcpp::Named("mutation_coef") = state_.mutation_coef.to_r(),
                         Rcpp::Named("recombination_coef") = state_.recombination_coef.to_r(),
                         Rcpp::Named("iteration") = state_.iteration);
  if (setup_.sampler.adaptive) {
    state["log_step"] = Rcpp::wrap(adaptation_.log_step);
    state["adapted"] = Rcpp::wrap(adaptation_.adapted);
  }
  return state;
}

template <class E>
ChainRun run_chain(const ChainSetup& setup, E& evaluator, const ChainStart& start, int ng,
                   int samples, int burnin, int thin) {
  Rcpp::RNGScope rng_scope;
  Chain<E> chain(setup, evaluator, start, ng);
  ChainRun run;
  const ChainState& s = chain.state();
  run.evolution = checked::zero_matrix(samples + 1, ng * ng + 2 * ng + 2);
  append_traces(s.iteration, s.migration, s.mutation, s.recombination, s.loglik, run.evolution,
                0);
  // Formed in 64 bits: with thin = 0, samples + burnin may pass 2^31 - 1.
  const int total = static_cast<int>((static_cast<std::int64_t>(samples) + burnin) * thin);
  int trace_row = 1;
  interrupt_poller poller;
  for (int local = 0; local < total; ++local) {
    poller.poll();
    if ((local + 1) % thin == 0 && local / thin >= burnin) {
      const int iter = s.iteration;
      run.recorded.push_back(chain.human_loglik());
      run.recorded_names.push_back(std::to_string(iter));
      append_traces(iter + 1, s.migration, s.mutation, s.recombination, s.loglik,
                    run.evolution, trace_row);
      trace_row += 1;
      chain.skip();
      continue;
    }
    chain.step();
  }
  run.accept = chain.accept_counts();
  run.state = chain.end_state();
  run.abandoned = chain.abandoned();
  return run;
}

template class Chain<FastEvaluator>;
template class Chain<StraightforwardEvaluator>;
template ChainRun run_chain(const ChainSetup&, FastEvaluator&, const ChainStart&, int, int, int,
                            int);
template ChainRun run_chain(const ChainSetup&, StraightforwardEvaluator&, const ChainStart&, int,
                            int, int, int);
