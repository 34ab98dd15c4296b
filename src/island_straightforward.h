// The straightforward evaluator: the member functions of Island
// (island_likelihood.cpp) called as they stand, every evaluation
// recomputed from the match tables. Every fast path must reproduce it bit
// for bit. It has the fast evaluator's member functions, so that the chain
// is written once over either.
#ifndef TARNWICK_ISLAND_STRAIGHTFORWARD_H
#define TARNWICK_ISLAND_STRAIGHTFORWARD_H

#include <Rcpp.h>

#include <vector>

#include "island.h"

class StraightforwardEvaluator {
 public:
  // Needs a model that precalc prepared with the match tables.
  explicit StraightforwardEvaluator(Island& model) : model_(model) {}

  // known_source_loglik of the parameters; the acceptance test is never
  // settled early.
  double source_loglik(const ModelParameters& p, AcceptanceTest* test = nullptr);
  // likHi6 for every human (rows) and group (columns).
  Rcpp::NumericMatrix human_loglik(const ModelParameters& p);
  // Row g of the allele pool from row g of migration, into row's storage.
  void pool_row(const PlainMatrix& migration, int g, std::vector<std::vector<double>>& row);
  // Nothing is kept between evaluations.
  void settled(bool) {}

 private:
  Island& model_;
  std::vector<double> weights_;  // scratch of pool_row
};

#endif
