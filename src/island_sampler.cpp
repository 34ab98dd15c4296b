// The Markov chain of the island model, and the trace it records.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <unordered_map>
#include <sstream>
#include <string>
#include <vector>

#include "checked.h"
#include "interrupts.h"
#include "island.h"
#include "island_evaluator.h"

namespace {

void check_shape(double shape, const std::string& name) {
  if (!(shape > 0.0) || !std::isfinite(shape)) {
    Rcpp::stop(name + " must be a positive, finite Gamma shape, not " +
               (std::isnan(shape) ? std::string("NaN") : std::to_string(shape)));
  }
}

void check_prior(const Rcpp::NumericVector& prior, const std::string& name) {
  if (prior.size() < 2) {
    Rcpp::stop(name + " must hold two Gamma shapes, not " + std::to_string(prior.size()));
  }
  check_shape(prior[0], name + "[1]");
  check_shape(prior[1], name + "[2]");
}

void check_design(const Rcpp::NumericMatrix& design, int ng, const std::string& name) {
  if (design.nrow() != ng) {
    Rcpp::stop(name + " must have one row per source group (" + std::to_string(ng) +
               "), not " + std::to_string(design.nrow()));
  }
  if (design.ncol() < 1) Rcpp::stop(name + " must have at least one column");
}

void check_count(int value, const std::string& name) {
  if (value == NA_INTEGER) Rcpp::stop(name + " must be a non-negative integer, not NA");
  if (value < 0) {
    Rcpp::stop(name + " must be a non-negative integer, not " + std::to_string(value));
  }
}

// A state to continue from must be one the chain could be in: raw
// parameters of the model's shapes, positive and finite.
void check_start_matrix(const Rcpp::NumericMatrix& m, int rows, int cols,
                        const std::string& name) {
  if (m.nrow() != rows || m.ncol() != cols) {
    Rcpp::stop("start$" + name + " must be a " + std::to_string(rows) + " x " +
               std::to_string(cols) + " matrix, not " + std::to_string(m.nrow()) + " x " +
               std::to_string(m.ncol()));
  }
  for (R_xlen_t k = 0; k < m.size(); ++k) {
    const double v = checked::get(m, k);
    if (!(v > 0.0) || !std::isfinite(v)) {
      Rcpp::stop("start$" + name + " must hold positive finite numbers");
    }
  }
}

void check_start(const ChainStart& start, int ng, int p_mut, int p_rec) {
  check_start_matrix(start.migration_raw, ng, ng, "migration_raw");
  check_start_matrix(start.mutation_coef, p_mut, 2, "mutation_coef");
  check_start_matrix(start.recombination_coef, p_rec, 2, "recombination_coef");
  if (start.iteration < 0) {
    Rcpp::stop("start$iteration must be a non-negative iteration count");
  }
}

}  // namespace

void Island::check_sampler_arguments(double migration_prior,
                                     const Rcpp::NumericVector& mutation_prior,
                                     const Rcpp::NumericVector& recombination_prior,
                                     const Rcpp::NumericMatrix& mutation_design,
                                     const Rcpp::NumericMatrix& recombination_design,
                                     int samples, int burnin, int thin,
                                     const ChainStart& start) const {
  // Without a source group the chain has no parameter to move.
  if (ng < 1) {
    Rcpp::stop("isolates: the table has no source group (every group id is 0 or "
               "negative); sources are groups 1, 2, ...");
  }
  check_shape(migration_prior, "migration_prior");
  check_prior(mutation_prior, "mutation_prior");
  check_prior(recombination_prior, "recombination_prior");
  check_design(mutation_design, ng, "mutation_design");
  check_design(recombination_design, ng, "recombination_design");
  check_count(samples, "samples");
  check_count(burnin, "burnin");
  check_count(thin, "thin");
  const std::int64_t total =
      (static_cast<std::int64_t>(samples) + burnin) * static_cast<std::int64_t>(thin);
  if (total > INT_MAX || samples == INT_MAX) {
    Rcpp::stop("(samples + burnin) * thin must stay below " + std::to_string(INT_MAX) +
               ", not " + std::to_string(total));
  }
  if (start.given) {
    check_start(start, ng, mutation_design.ncol(), recombination_design.ncol());
    if (static_cast<std::int64_t>(start.iteration) + total > INT_MAX) {
      Rcpp::stop("start: a chain continued past iteration " +
                 std::to_string(start.iteration) + " by " + std::to_string(total) +
                 " iterations would pass " + std::to_string(INT_MAX));
    }
  }
  // The trace is allocated whole before the first iteration and every
  // recorded sample keeps a humans x groups matrix.
  const double per_sample = 8.0 * (static_cast<double>(ng) * ng + 2.0 * ng + 2.0 +
                                   static_cast<double>(human_alleles.nrow()) * ng);
  const double bytes = per_sample * (static_cast<double>(samples) + 1.0);
  std::ostringstream text;
  text.precision(3);
  text << "samples = " << samples << " would need " << bytes / 1e9
       << " GB for the trace and the human likelihoods; record fewer samples";
  plan_memory(bytes, text.str());
}

int Island::multinom(const Rcpp::NumericVector& p) {
  double u = Rf_runif(0.0, 1.0);
  for (R_xlen_t i = 0; i < p.size(); ++i) {
    u = u - checked::get(p, i);
    if (u <= 0) return static_cast<int>(i);
  }
  Rcpp::stop("Problem in multinom");
}

int Island::sample(int n) {
  return static_cast<int>(static_cast<double>(n) * Rf_runif(0.0, 1.0));
}

// Adds the recorded matrices to hum_lik under their names in one step; a
// name already present is replaced.
void Island::append_hum_lik(const std::vector<std::string>& names,
                            const std::vector<Rcpp::NumericMatrix>& matrices) {
  const R_xlen_t old_size = hum_lik.size();
  Rcpp::CharacterVector old_names =
      old_size > 0 && !Rf_isNull(hum_lik.names()) ? Rcpp::CharacterVector(hum_lik.names())
                                                   : Rcpp::CharacterVector(old_size);
  std::vector<SEXP> values;
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> position;
  for (R_xlen_t k = 0; k < old_size; ++k) {
    values.push_back(hum_lik[k]);
    labels.push_back(Rcpp::as<std::string>(old_names[k]));
    position.emplace(labels.back(), labels.size() - 1);
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto found = position.find(names[k]);
    if (found != position.end()) {
      values[found->second] = matrices[k];
    } else {
      position.emplace(names[k], labels.size());
      values.push_back(matrices[k]);
      labels.push_back(names[k]);
    }
  }
  Rcpp::List list(values.size());
  Rcpp::CharacterVector list_names(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    list[k] = values[k];
    list_names[k] = labels[k];
  }
  if (!values.empty()) list.names() = list_names;
  hum_lik = list;
}

namespace {

// Bitwise equality: the same bits in, the same operations, the same bits out.
bool same_bits(double x, double y) {
  std::uint64_t a, b;
  std::memcpy(&a, &x, sizeof a);
  std::memcpy(&b, &y, sizeof b);
  return a == b;
}

}  // namespace

void Island::mcmc6f(double migration_prior, const Rcpp::NumericVector& mutation_prior,
                    const Rcpp::NumericVector& recombination_prior,
                    const Rcpp::NumericMatrix& mutation_design,
                    const Rcpp::NumericMatrix& recombination_design, int samples,
                    int burnin, int thin, const ChainStart& start, int threads,
                    EvaluatorKind evaluator_choice) {
  check_sampler_arguments(migration_prior, mutation_prior, recombination_prior,
                          mutation_design, recombination_design, samples, burnin, thin,
                          start);
  precalc(evaluator_choice == EvaluatorKind::straightforward);
  abandoned_evaluations = 0.0;
  Evaluator evaluator(*this, evaluator_choice, threads);
  Rcpp::RNGScope rng_scope;

  // The chain's state is plain C++ storage: a proposal changes it in place,
  // keeping aside only what it changed, and recomputes only what depends on
  // that; R objects are made only to record and to return.
  //
  // A continued chain takes its raw parameters as they were left and draws
  // nothing for them; everything derived is recomputed from them, which
  // gives the very values the uninterrupted chain carried.
  PlainMatrix migration_raw(ng, ng);
  if (start.given) {
    migration_raw = PlainMatrix(start.migration_raw);
  } else {
    for (int i = 0; i < ng; ++i) {
      for (int j = 0; j < ng; ++j) migration_raw(i, j) = Rf_rgamma(migration_prior, 1.0);
    }
  }
  PlainMatrix migration(ng, ng);
  for (int i = 0; i < ng; ++i) normalise_row(migration_raw, migration, i);
  AlleleTable b(ng);
  {
    // With thousands of groups the table takes long enough to need polling.
    interrupt_poller poller;
    for (int g = 0; g < ng; ++g) {
      evaluator.pool_row(migration, g, b[g]);
      poller.poll();
    }
  }

  auto starting_coef = [&start](const Rcpp::NumericMatrix& given, int p,
                                const Rcpp::NumericVector& prior) {
    if (start.given) return PlainMatrix(given);
    PlainMatrix coef(p, 2);
    for (int r = 0; r < p; ++r) {
      coef(r, 0) = Rf_rgamma(checked::get(prior, 0), 1.0);
      coef(r, 1) = Rf_rgamma(checked::get(prior, 1), 1.0);
    }
    return coef;
  };
  const PlainMatrix mutation_x(mutation_design);
  const PlainMatrix recombination_x(recombination_design);
  PlainMatrix mutation_coef = starting_coef(start.mutation_coef, mutation_x.ncol, mutation_prior);
  PlainMatrix mutation(ng, 2);
  for (int g = 0; g < ng; ++g) product_row(mutation_x, mutation_coef, mutation, g);
  PlainMatrix recombination_coef =
      starting_coef(start.recombination_coef, recombination_x.ncol, recombination_prior);
  PlainMatrix recombination(ng, 2);
  for (int g = 0; g < ng; ++g) product_row(recombination_x, recombination_coef, recombination, g);

  // The evaluators read the state itself, proposals included.
  const ModelParameters state{migration, b, mutation, recombination};
  double loglik = evaluator.source_loglik(state);
  evaluator.settled(true);

  Rcpp::NumericVector move_weights = Rcpp::NumericVector::create(8.4, 42, 2.4, 12, 2.4, 12);
  move_weights = normalise(move_weights);

  // Iterations are numbered along the whole chain, so that a continued run
  // names and traces its draws as the uninterrupted one does.
  const int first_iter = start.given ? start.iteration : 0;
  evolution = checked::zero_matrix(samples + 1, ng * ng + 2 * ng + 2);
  append_traces(first_iter, migration, mutation, recombination, loglik, evolution, 0);
  accept = checked::zero_matrix(6, 2);

  // Formed in 64 bits: with thin = 0, samples + burnin may pass 2^31 - 1.
  const int total = static_cast<int>((static_cast<std::int64_t>(samples) + burnin) * thin);
  int trace_row = 1;
  interrupt_poller poller;
  std::vector<std::string> recorded_names;
  std::vector<Rcpp::NumericMatrix> recorded;

  // What a proposal keeps aside to undo itself: the old row of the raw and
  // normalised migration matrices, the pool row it replaced, the old
  // coefficients of the row it moved and the old probability rows.
  std::vector<double> saved_raw(ng), saved_migration(ng), saved_probabilities(2 * ng);
  std::vector<int> changed_rows;
  changed_rows.reserve(ng);
  std::vector<std::vector<double>> spare_pool_row = b[0];

  // Scores the proposal and accepts or rejects it with the Metropolis-
  // Hastings rule; no uniform is drawn when the ratio is at least 1. The
  // evaluator may have drawn that uniform already, or proved rejection and
  // stopped; the draws and the decision are the same either way.
  auto decide = [&](int move, double term, double& loglik_prop) {
    AcceptanceTest test;
    test.term = term;
    test.loglik = loglik;
    loglik_prop = evaluator.source_loglik(state, &test);
    bool accepted = false;
    if (test.abandoned) {
      abandoned_evaluations += 1.0;
    } else {
      const double log_ratio = term + (loglik_prop - loglik);
      accepted = log_ratio >= 0;
      if (accepted && test.drawn) {
        Rcpp::stop("the evaluator drew an acceptance uniform for a ratio of at least 1");
      }
      if (!accepted) {
        const double u = test.drawn ? test.u : Rf_runif(0.0, 1.0);
        accepted = u < std::exp(log_ratio);
      }
    }
    checked::set(accept, move, accepted ? 0 : 1, checked::get(accept, move, accepted ? 0 : 1) + 1.0);
    evaluator.settled(accepted);
    return accepted;
  };

  for (int local = 0; local < total; ++local) {
    const int iter = first_iter + local;
    poller.poll();
    if ((local + 1) % thin == 0 && local / thin >= burnin) {
      recorded.push_back(evaluator.human_loglik(state));
      recorded_names.push_back(std::to_string(iter));
      append_traces(iter + 1, migration, mutation, recombination, loglik, evolution,
                    trace_row);
      trace_row += 1;
      continue;
    }
    const int move = multinom(move_weights);
    switch (move) {
      case 0:
      case 1: {
        double term = 0.0;
        const int i = sample(ng);
        for (int j = 0; j < ng; ++j) {
          saved_raw[j] = migration_raw(i, j);
          saved_migration[j] = migration(i, j);
        }
        if (move == 0) {
          const int j1 = sample(ng);
          int j2 = sample(ng - 1);
          if (j2 == j1) j2 = ng - 1;
          const double x1 = migration_raw(i, j1);
          migration_raw(i, j1) = migration_raw(i, j2);
          migration_raw(i, j2) = x1;
        } else {
          const int j = sample(ng);
          const double m = migration_raw(i, j);
          const double v = Rf_rlnorm(std::log(m), 0.5);
          migration_raw(i, j) = v;
          term = migration_prior * std::log(v / m) + (m - v);
        }
        // Only row i of migration, and so only row i of the pool, changes.
        normalise_row(migration_raw, migration, i);
        evaluator.pool_row(migration, i, spare_pool_row);
        std::swap(b[i], spare_pool_row);
        double loglik_prop;
        if (decide(move, term, loglik_prop)) {
          loglik = loglik_prop;
        } else {
          for (int j = 0; j < ng; ++j) {
            migration_raw(i, j) = saved_raw[j];
            migration(i, j) = saved_migration[j];
          }
          std::swap(b[i], spare_pool_row);
        }
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5: {
        const bool mutation_block = move <= 3;
        PlainMatrix& coef = mutation_block ? mutation_coef : recombination_coef;
        const PlainMatrix& design = mutation_block ? mutation_x : recombination_x;
        const Rcpp::NumericVector& prior = mutation_block ? mutation_prior : recombination_prior;
        PlainMatrix& probabilities = mutation_block ? mutation : recombination;
        const int r = sample(coef.nrow);
        const double c0 = coef(r, 0);
        const double c1 = coef(r, 1);
        double term;
        if (move == 2 || move == 4) {
          coef(r, 0) = c1;
          coef(r, 1) = c0;
          term = (checked::get(prior, 1) - checked::get(prior, 0)) * std::log(c0 / c1);
        } else {
          const int k = sample(2);
          const double c = coef(r, k);
          const double v = Rf_rlnorm(std::log(c), 0.5);
          coef(r, k) = v;
          term = checked::get(prior, k) * std::log(v / c) + (c - v);
        }
        // Row g of the product changes only where its term for row r does:
        // with the same bits in every term, its sum is the same.
        changed_rows.clear();
        for (int g = 0; g < ng; ++g) {
          const double x = design(g, r);
          if (same_bits(x * c0, x * coef(r, 0)) && same_bits(x * c1, x * coef(r, 1))) continue;
          changed_rows.push_back(g);
          saved_probabilities[2 * g] = probabilities(g, 0);
          saved_probabilities[2 * g + 1] = probabilities(g, 1);
          product_row(design, coef, probabilities, g);
        }
        double loglik_prop;
        if (decide(move, term, loglik_prop)) {
          loglik = loglik_prop;
        } else {
          coef(r, 0) = c0;
          coef(r, 1) = c1;
          for (const int g : changed_rows) {
            probabilities(g, 0) = saved_probabilities[2 * g];
            probabilities(g, 1) = saved_probabilities[2 * g + 1];
          }
        }
        break;
      }
      default:
        Rcpp::stop("Move not recognised");
    }
  }
  append_hum_lik(recorded_names, recorded);
  final_state = Rcpp::List::create(
      Rcpp::Named("migration_raw") = migration_raw.to_r(),
      Rcpp::Named("mutation_coef") = mutation_coef.to_r(),
      Rcpp::Named("recombination_coef") = recombination_coef.to_r(),
      Rcpp::Named("iteration") = first_iter + total);
  Rcpp::Rcout << std::endl;
}

namespace {

template <class M>
void write_trace(int iteration, const M& migration, const M& mutation, const M& recombination,
                 double loglik, Rcpp::NumericMatrix& evolution, int row) {
  const int rows = evolution.nrow();
  if (row >= rows) return;
  if (row < 0) {
    throw Rcpp::index_out_of_bounds("Row index is out of bounds: [index=%i; row extent=%i].",
                                    row, rows);
  }
  const int needed = 2 + rows_of(migration) * cols_of(migration) + rows_of(mutation) +
                     rows_of(recombination);
  // Writing past the row's columns would land in other rows of the trace.
  if (needed > evolution.ncol()) {
    Rcpp::stop("append_traces: the trace has " + std::to_string(evolution.ncol()) +
               " columns, a row needs " + std::to_string(needed));
  }
  checked::set(evolution, row, 0, static_cast<double>(iteration));
  int c = 1;
  for (int g = 0; g < rows_of(migration); ++g) {
    for (int s = 0; s < cols_of(migration); ++s) {
      checked::set(evolution, row, c + s, at(migration, g, s));
    }
    c = c + cols_of(migration);
  }
  for (int g = 0; g < rows_of(mutation); ++g) {
    checked::set(evolution, row, c + g, flat_at(mutation, g));
  }
  c = c + rows_of(mutation);
  for (int g = 0; g < rows_of(recombination); ++g) {
    checked::set(evolution, row, c + g, flat_at(recombination, g));
  }
  c = c + rows_of(recombination);
  checked::set(evolution, row, c, loglik);
}

}  // namespace

void append_traces(int iteration, Rcpp::NumericMatrix& migration,
                   Rcpp::NumericMatrix& mutation, Rcpp::NumericMatrix& recombination,
                   double loglik, Rcpp::NumericMatrix& evolution, int row) {
  write_trace(iteration, migration, mutation, recombination, loglik, evolution, row);
}

void append_traces(int iteration, const PlainMatrix& migration, const PlainMatrix& mutation,
                   const PlainMatrix& recombination, double loglik,
                   Rcpp::NumericMatrix& evolution, int row) {
  write_trace(iteration, migration, mutation, recombination, loglik, evolution, row);
}
