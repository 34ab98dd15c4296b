// Benchmark module: one full evaluation of the source likelihood by each
// evaluator, on one model built from the package's own sources.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "library_units.h"

using namespace Rcpp;

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

// [[Rcpp::export]]
NumericVector time_full_loglik(IntegerMatrix isolates, NumericMatrix migration,
                               NumericMatrix mutation, NumericMatrix recombination,
                               int threads, int reference_reps, int fast_reps) {
  Island m;
  m.initialise(isolates);
  m.precalc(reference_reps > 0);
  const AlleleTable b = m.calc_b(migration);
  const PlainMatrix mig(migration), mut(mutation), rec(recombination);
  const ModelParameters p{mig, b, mut, rec};
  double reference = 0.0;
  double reference_time = 0.0;
  if (reference_reps > 0) {
    StraightforwardEvaluator straightforward(m);
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < reference_reps; ++k) reference = straightforward.source_loglik(p);
    reference_time = seconds_since(start) / reference_reps;
  }
  double fast_value = 0.0;
  std::vector<double> fast_times;
  for (int k = 0; k < fast_reps; ++k) {
    // A fresh evaluator each time: its cache would answer a repeat at once.
    FastEvaluator fast(m, threads);
    auto start = std::chrono::steady_clock::now();
    fast_value = fast.source_loglik(p);
    fast_times.push_back(seconds_since(start));
  }
  // The median: a short evaluation is easily slowed by the machine.
  std::sort(fast_times.begin(), fast_times.end());
  const std::size_t r = fast_times.size();
  const double fast_time = r == 0 ? 0.0 : r % 2 ? fast_times[r / 2]
                                                : 0.5 * (fast_times[r / 2 - 1] + fast_times[r / 2]);
  if (reference_reps > 0 && !(fast_value == reference || (std::isnan(fast_value) && std::isnan(reference)))) {
    Rcpp::stop("the evaluators disagree");
  }
  return NumericVector::create(_["reference"] = reference_time, _["fast"] = fast_time);
}
