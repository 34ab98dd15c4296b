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
#include "island_chain.h"
#include "island_fast.h"
#include "island_straightforward.h"

namespace {

// The test is written as !(shape > 0.0) because a comparison with NaN is false: NaN is refused
// here together with zero and negative shapes, and isfinite then refuses infinity.
void check_shape(double shape, const std::string& name) {
  if (!(shape > 0.0) || !std::isfinite(shape)) {
    Rcpp::stop(name + " must be a positive, finite Gamma shape, not " +
               (std::isnan(shape) ? std::string("NaN") : std::to_string(shape)));
  }
}

// The length is tested before either element is read. A longer vector passes, and its extra
// elements are ignored. The labels [1] and [2] count from one, as R does.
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

// NA_INTEGER is the smallest int, so the NA test has to come first; the sign test would otherwise
// report it as a huge negative number. Zero is accepted.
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
  // The matrix is read as one flat vector, so a single index covers both dimensions.
  for (R_xlen_t k = 0; k < m.size(); ++k) {
    const double v = checked::get(m, k);
    if (!(v > 0.0) || !std::isfinite(v)) {
      Rcpp::stop("start$" + name + " must hold positive finite numbers");
    }
  }
}

// Each coefficient matrix has one row per column of its design and two columns. An NA iteration is
// a negative int, so the last test refuses it too.
void check_start(const ChainStart& start, int ng, int p_mut, int p_rec) {
  check_start_matrix(start.migration_raw, ng, ng, "migration_raw");
  check_start_matrix(start.mutation_coef, p_mut, 2, "mutation_coef");
  check_start_matrix(start.recombination_coef, p_rec, 2, "recombination_coef");
  if (start.iteration < 0) {
    Rcpp::stop("start$iteration must be a non-negative iteration count");
  }
}

}  // namespace

// Throws on the first bad argument and changes no member of the model. The order matters: ng is
// tested before the designs are compared with it, and the counts before they enter the arithmetic,
// where an NA or a negative value would give a meaningless total.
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
  // Widened to 64 bits before the addition and the product. With samples = burnin = 50000 and thin
  // = 50000 the total is 5000000000, which an int cannot hold.
  const std::int64_t total =
      (static_cast<std::int64_t>(samples) + burnin) * static_cast<std::int64_t>(thin);
  // A thin of 0 makes the total 0 whatever samples is, so INT_MAX samples are refused separately;
  // samples + 1 then still fits an int.
  if (total > INT_MAX || samples == INT_MAX) {
    Rcpp::stop("(samples + burnin) * thin must stay below " + std::to_string(INT_MAX) +
               ", not " + std::to_string(total));
  }
  if (start.given) {
    check_start(start, ng, mutation_design.ncol(), recombination_design.ncol());
    // A continued chain keeps counting from start.iteration, so the sum has to fit as well:
    // 2000000000 done and 200000000 to come would pass INT_MAX although each fits alone.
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
  // Worked in double, so large inputs cannot overflow. With 4 groups and 1000 humans a sample
  // takes 8 * (16 + 8 + 2 + 4000) = 32208 bytes, and 999 samples count as 1000 records, about
  // 0.032 GB.
  const double bytes = per_sample * (static_cast<double>(samples) + 1.0);
  std::ostringstream text;
  text.precision(3);
  text << "samples = " << samples << " would need " << bytes / 1e9
       << " GB for the trace and the human likelihoods; record fewer samples";
  // Stops if the estimate exceeds the limit; otherwise the text may be kept for
  // stop_out_of_memory, should an allocation fail later.
  plan_memory(bytes, text.str());
}

namespace {

// The recorded matrices added to hum_lik under their names in one step; a
// name already present is replaced.
Rcpp::List append_hum_lik(const Rcpp::List& hum_lik, const std::vector<std::string>& names,
                          const std::vector<Rcpp::NumericMatrix>& matrices) {
  const R_xlen_t old_size = hum_lik.size();
  // A list without names gives NULL here, so blank names of the same length stand in and the loop
  // below can read one per element.
  Rcpp::CharacterVector old_names =
      old_size > 0 && !Rf_isNull(hum_lik.names()) ? Rcpp::CharacterVector(hum_lik.names())
                                                   : Rcpp::CharacterVector(old_size);
  // Bare SEXPs do not protect their objects from R's garbage collector. The old ones stay alive
  // through hum_lik and the new ones through matrices, both held by the caller until the new list
  // has them.
  std::vector<SEXP> values;
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> position;
  for (R_xlen_t k = 0; k < old_size; ++k) {
    values.push_back(hum_lik[k]);
    labels.push_back(Rcpp::as<std::string>(old_names[k]));
    // emplace leaves an existing key alone, so if an old name occurs twice, its first position is
    // the one that a new matrix replaces.
    position.emplace(labels.back(), labels.size() - 1);
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    auto found = position.find(names[k]);
    if (found != position.end()) {
      // Replaced in place, so the order holds: old names a, b with new names b, c give a, the new
      // b, then c.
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
  return list;
}

// Reads two shapes from each prior without testing the length itself, so check_prior must have
// passed first.
ChainSetup chain_setup(double migration_prior, const Rcpp::NumericVector& mutation_prior,
                       const Rcpp::NumericVector& recombination_prior,
                       const Rcpp::NumericMatrix& mutation_design,
                       const Rcpp::NumericMatrix& recombination_design,
                       const SamplerSettings& sampler) {
  ChainSetup setup{migration_prior,
                   {checked::get(mutation_prior, 0), checked::get(mutation_prior, 1)},
                   {checked::get(recombination_prior, 0), checked::get(recombination_prior, 1)},
                   PlainMatrix(mutation_design),
                   PlainMatrix(recombination_design),
                   sampler};
  return setup;
}

}  // namespace

// The sampler under its legacy name (version 6 of the fixed sampler): it
// completes the model, builds the chosen evaluator and runs one Chain.
ChainEnd Island::mcmc6f(double migration_prior, const Rcpp::NumericVector& mutation_prior,
                        const Rcpp::NumericVector& recombination_prior,
                        const Rcpp::NumericMatrix& mutation_design,
                        const Rcpp::NumericMatrix& recombination_design, int samples,
                        int burnin, int thin, const ChainStart& start, int threads,
                        EvaluatorKind evaluator_choice, const SamplerSettings& sampler) {
  // Runs before precalc, so a refused call leaves the model's tables and earlier results as they
  // were.
  check_sampler_arguments(migration_prior, mutation_prior, recombination_prior,
                          mutation_design, recombination_design, samples, burnin, thin,
                          start);
  // Must come before an evaluator is built, since the straightforward one needs the match tables;
  // for the other kinds they are cleared and not rebuilt.
  precalc(evaluator_choice == EvaluatorKind::straightforward);
  const ChainSetup setup = chain_setup(migration_prior, mutation_prior, recombination_prior,
                                       mutation_design, recombination_design, sampler);
  ChainRun run;
  if (evaluator_choice == EvaluatorKind::straightforward) {
    StraightforwardEvaluator evaluator(*this);
    run = run_chain(setup, evaluator, start, ng, samples, burnin, thin);
  } else {
    // Any kind other than straightforward arrives here; the last argument is true for
    // EvaluatorKind::fast alone.
    FastEvaluator evaluator(*this, threads, evaluator_choice == EvaluatorKind::fast);
    run = run_chain(setup, evaluator, start, ng, samples, burnin, thin);
  }
  // Stored only once run_chain has returned, so an exception in the chain leaves the earlier trace
  // in place. The trace and accept are replaced by each run, while hum_lik gathers matrices across
  // runs.
  evolution = run.evolution;
  accept = run.accept;
  hum_lik = append_hum_lik(hum_lik, run.recorded_names, run.recorded);
  Rcpp::Rcout << std::endl;
  return ChainEnd{run.state, run.abandoned};
}

// Writes one record as a row: iteration, migration row by row, mutation, recombination,
// log-likelihood. A row at or past the end of the trace is silently skipped, but a negative one
// throws.
template <class M>
void append_traces(int iteration, const M& migration, const M& mutation, const M& recombination,
                   double loglik, Rcpp::NumericMatrix& evolution, int row) {
  const int rows = evolution.nrow();
  if (row >= rows) return;
  if (row < 0) {
    throw Rcpp::index_out_of_bounds("Row index is out of bounds: [index=%i; row extent=%i].",
                                    row, rows);
  }
  // For 3 groups, with 3 mutation and 3 recombination values, this is 2 + 9 + 3 + 3 = 17: column 0
  // is the iteration, 1 to 9 migration, 10 to 12 mutation, 13 to 15 recombination and 16 the
  // log-likelihood.
  const int needed = 2 + rows_of(migration) * cols_of(migration) + rows_of(mutation) +
                     rows_of(recombination);
  // Writing past the row's columns would land in other rows of the trace.
  if (needed > evolution.ncol()) {
    Rcpp::stop("append_traces: the trace has " + std::to_string(evolution.ncol()) +
               " columns, a row needs " + std::to_string(needed));
  }
  checked::set(evolution, row, 0, static_cast<double>(iteration));
  // c is the first column of the block being written and moves on by the block's width after it.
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

// The template's body is in this source file, so other files can link only to forms instantiated
// here. A call with another matrix type needs a line of its own.
template void append_traces(int, const PlainMatrix&, const PlainMatrix&, const PlainMatrix&,
                            double, Rcpp::NumericMatrix&, int);
