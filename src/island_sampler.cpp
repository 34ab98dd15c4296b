// The Markov chain of the island model, and the trace it records.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <unordered_map>
#include <sstream>
#include <string>
#include <vector>

#include "checked.h"
#include "interrupts.h"
#include "island.h"
#include "island_fast.h"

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
  if (bytes > memory_limit_bytes) {
    std::ostringstream text;
    text.precision(3);
    text << "samples = " << samples << " would need " << bytes / 1e9
         << " GB for the trace and the human likelihoods; record fewer samples";
    Rcpp::stop(text.str());
  }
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

Rcpp::NumericMatrix Island::record_humans(const Rcpp::NumericMatrix& migration,
                                          const AlleleTable& b,
                                          const Rcpp::NumericMatrix& mutation,
                                          const Rcpp::NumericMatrix& recombination) {
  const int nhum = human_alleles.nrow();
  Rcpp::NumericMatrix hum_lik_matrix = checked::zero_matrix(nhum, ng);
  interrupt_poller poller;
  for (int h = 0; h < nhum; ++h) {
    for (int g = 0; g < ng; ++g) {
      checked::set(hum_lik_matrix, h, g, likHi6(h, g, migration, b, mutation, recombination));
    }
    poller.poll();
  }
  return hum_lik_matrix;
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

void Island::mcmc6f(double migration_prior, const Rcpp::NumericVector& mutation_prior,
                    const Rcpp::NumericVector& recombination_prior,
                    const Rcpp::NumericMatrix& mutation_design,
                    const Rcpp::NumericMatrix& recombination_design, int samples,
                    int burnin, int thin, const ChainStart& start, int threads) {
  check_sampler_arguments(migration_prior, mutation_prior, recombination_prior,
                          mutation_design, recombination_design, samples, burnin, thin,
                          start);
  precalc();
#ifdef TARNWICK_STRAIGHTFORWARD
  auto source_score = [this](const Rcpp::NumericMatrix& mig, const AlleleTable& pool,
                             const Rcpp::NumericMatrix& mut, const Rcpp::NumericMatrix& rec) {
    return known_source_loglik(mig, pool, mut, rec);
  };
  auto human_scores = [this](const Rcpp::NumericMatrix& mig, const AlleleTable& pool,
                             const Rcpp::NumericMatrix& mut, const Rcpp::NumericMatrix& rec) {
    return record_humans(mig, pool, mut, rec);
  };
#else
  FastEvaluator fast(*this, threads);
  auto source_score = [&fast](const Rcpp::NumericMatrix& mig, const AlleleTable& pool,
                              const Rcpp::NumericMatrix& mut, const Rcpp::NumericMatrix& rec) {
    return fast.source_loglik(mig, pool, mut, rec);
  };
  auto human_scores = [&fast](const Rcpp::NumericMatrix& mig, const AlleleTable& pool,
                              const Rcpp::NumericMatrix& mut, const Rcpp::NumericMatrix& rec) {
    return fast.human_loglik(mig, pool, mut, rec);
  };
#endif
  Rcpp::RNGScope rng_scope;

  // A continued chain takes its raw parameters as they were left and draws
  // nothing for them; everything derived is recomputed from them, which
  // gives the very values the uninterrupted chain carried.
  Rcpp::NumericMatrix migration_raw;
  if (start.given) {
    migration_raw = Rcpp::clone(start.migration_raw);
  } else {
    migration_raw = checked::zero_matrix(ng, ng);
    for (int i = 0; i < ng; ++i) {
      for (int j = 0; j < ng; ++j) checked::set(migration_raw, i, j, Rf_rgamma(migration_prior, 1.0));
    }
  }
  Rcpp::NumericMatrix migration = normalise_rows(migration_raw);
  AlleleTable b = calc_b(migration);

  auto starting_coef = [&start](const Rcpp::NumericMatrix& given, int p,
                                const Rcpp::NumericVector& prior) {
    if (start.given) return Rcpp::NumericMatrix(Rcpp::clone(given));
    Rcpp::NumericMatrix coef(p, 2);
    for (int r = 0; r < p; ++r) {
      checked::set(coef, r, 0, Rf_rgamma(checked::get(prior, 0), 1.0));
      checked::set(coef, r, 1, Rf_rgamma(checked::get(prior, 1), 1.0));
    }
    return coef;
  };
  const int p_mut = mutation_design.ncol();
  Rcpp::NumericMatrix mutation_coef = starting_coef(start.mutation_coef, p_mut, mutation_prior);
  Rcpp::NumericMatrix mutation = normalise_rows(matrix_product(mutation_design, mutation_coef));

  const int p_rec = recombination_design.ncol();
  Rcpp::NumericMatrix recombination_coef =
      starting_coef(start.recombination_coef, p_rec, recombination_prior);
  Rcpp::NumericMatrix recombination =
      normalise_rows(matrix_product(recombination_design, recombination_coef));

  double loglik = source_score(migration, b, mutation, recombination);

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

  // Accept or reject with the Metropolis-Hastings rule; no uniform is drawn
  // when the ratio is at least 1.
  auto decide = [&](int move, double log_ratio) {
    bool accepted = log_ratio >= 0;
    if (!accepted) accepted = Rf_runif(0.0, 1.0) < std::exp(log_ratio);
    checked::set(accept, move, accepted ? 0 : 1, checked::get(accept, move, accepted ? 0 : 1) + 1.0);
    return accepted;
  };

  for (int local = 0; local < total; ++local) {
    const int iter = first_iter + local;
    poller.poll();
    if ((local + 1) % thin == 0 && local / thin >= burnin) {
      recorded.push_back(human_scores(migration, b, mutation, recombination));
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
        Rcpp::NumericMatrix migration_raw_prop = Rcpp::clone(migration_raw);
        double term = 0.0;
        const int i = sample(ng);
        if (move == 0) {
          const int j1 = sample(ng);
          int j2 = sample(ng - 1);
          if (j2 == j1) j2 = ng - 1;
          const double x1 = checked::get(migration_raw_prop, i, j1);
          checked::set(migration_raw_prop, i, j1, checked::get(migration_raw_prop, i, j2));
          checked::set(migration_raw_prop, i, j2, x1);
        } else {
          const int j = sample(ng);
          const double m = checked::get(migration_raw, i, j);
          const double v = Rf_rlnorm(std::log(m), 0.5);
          checked::set(migration_raw_prop, i, j, v);
          term = migration_prior * std::log(v / m) + (m - v);
        }
        Rcpp::NumericMatrix migration_prop = normalise_rows(migration_raw_prop);
#ifdef TARNWICK_STRAIGHTFORWARD
        AlleleTable b_prop = calc_b(migration_prop);
        const double loglik_prop =
            source_score(migration_prop, b_prop, mutation, recombination);
        const bool accepted = decide(move, term + (loglik_prop - loglik));
        if (accepted) b = b_prop;
#else
        // Only row i of the pool changes: it is swapped in for the proposal
        // and swapped back out if the proposal is rejected.
        // Without source groups there is no row to change.
        const bool has_row = i < ng;
        std::vector<std::vector<double>> b_row;
        if (has_row) {
          b_row = calc_b_row(migration_prop, i);
          std::swap(b[i], b_row);
        }
        const double loglik_prop = source_score(migration_prop, b, mutation, recombination);
        const bool accepted = decide(move, term + (loglik_prop - loglik));
        if (!accepted && has_row) std::swap(b[i], b_row);
#endif
        if (accepted) {
          for (int j = 0; j < ng; ++j) {
            checked::set(migration_raw, i, j, checked::get(migration_raw_prop, i, j));
            checked::set(migration, i, j, checked::get(migration_prop, i, j));
          }
          loglik = loglik_prop;
        }
        break;
      }
      case 2:
      case 3:
      case 4:
      case 5: {
        const bool mutation_block = move <= 3;
        Rcpp::NumericMatrix& coef = mutation_block ? mutation_coef : recombination_coef;
        const Rcpp::NumericMatrix& design = mutation_block ? mutation_design : recombination_design;
        const Rcpp::NumericVector& prior = mutation_block ? mutation_prior : recombination_prior;
        Rcpp::NumericMatrix& probabilities = mutation_block ? mutation : recombination;
        Rcpp::NumericMatrix coef_prop = Rcpp::clone(coef);
        const int r = sample(coef.nrow());
        double term;
        if (move == 2 || move == 4) {
          const double c0 = checked::get(coef, r, 0);
          const double c1 = checked::get(coef, r, 1);
          checked::set(coef_prop, r, 0, c1);
          checked::set(coef_prop, r, 1, c0);
          term = (checked::get(prior, 1) - checked::get(prior, 0)) * std::log(c0 / c1);
        } else {
          const int k = sample(2);
          const double c = checked::get(coef, r, k);
          const double v = Rf_rlnorm(std::log(c), 0.5);
          checked::set(coef_prop, r, k, v);
          term = checked::get(prior, k) * std::log(v / c) + (c - v);
        }
        Rcpp::NumericMatrix probabilities_prop = normalise_rows(matrix_product(design, coef_prop));
        const double loglik_prop =
            mutation_block
                ? source_score(migration, b, probabilities_prop, recombination)
                : source_score(migration, b, mutation, probabilities_prop);
        if (decide(move, term + (loglik_prop - loglik))) {
          checked::set(coef, r, 0, checked::get(coef_prop, r, 0));
          checked::set(coef, r, 1, checked::get(coef_prop, r, 1));
          probabilities = probabilities_prop;
          loglik = loglik_prop;
        }
        break;
      }
      default:
        Rcpp::stop("Move not recognised");
    }
  }
  append_hum_lik(recorded_names, recorded);
  final_state = Rcpp::List::create(
      Rcpp::Named("migration_raw") = migration_raw,
      Rcpp::Named("mutation_coef") = mutation_coef,
      Rcpp::Named("recombination_coef") = recombination_coef,
      Rcpp::Named("iteration") = first_iter + total);
  Rcpp::Rcout << std::endl;
}

void append_traces(int iteration, Rcpp::NumericMatrix& migration,
                   Rcpp::NumericMatrix& mutation, Rcpp::NumericMatrix& recombination,
                   double loglik, Rcpp::NumericMatrix& evolution, int row) {
  const int rows = evolution.nrow();
  if (row >= rows) return;
  if (row < 0) {
    throw Rcpp::index_out_of_bounds("Row index is out of bounds: [index=%i; row extent=%i].",
                                    row, rows);
  }
  const int needed = 2 + migration.nrow() * migration.ncol() + mutation.nrow() +
                     recombination.nrow();
  // Writing past the row's columns would land in other rows of the trace.
  if (needed > evolution.ncol()) {
    Rcpp::stop("append_traces: the trace has " + std::to_string(evolution.ncol()) +
               " columns, a row needs " + std::to_string(needed));
  }
  checked::set(evolution, row, 0, static_cast<double>(iteration));
  int c = 1;
  for (int g = 0; g < migration.nrow(); ++g) {
    for (int s = 0; s < migration.ncol(); ++s) {
      checked::set(evolution, row, c + s, checked::get(migration, g, s));
    }
    c = c + migration.ncol();
  }
  for (int g = 0; g < mutation.nrow(); ++g) {
    checked::set(evolution, row, c + g, checked::get(mutation, g));
  }
  c = c + mutation.nrow();
  for (int g = 0; g < recombination.nrow(); ++g) {
    checked::set(evolution, row, c + g, checked::get(recombination, g));
  }
  c = c + recombination.nrow();
  checked::set(evolution, row, c, loglik);
}
