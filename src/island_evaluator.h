// The chain's one interface to its two evaluators of the likelihoods: the
// fast one, and the straightforward one (the member functions of Island)
// that every fast path must reproduce bit for bit. Both are always built;
// the run chooses one by name.
#ifndef TARNWICK_ISLAND_EVALUATOR_H
#define TARNWICK_ISLAND_EVALUATOR_H

#include <Rcpp.h>

#include <memory>
#include <string>

#include "island.h"

class FastEvaluator;

// The evaluator named by a run's `evaluator` argument: "fast",
// "straightforward", or "fast-no-early-rejection" (the fast one scoring
// every proposal to the end, for comparison); any other value is an error
// naming the argument.
EvaluatorKind evaluator_kind(SEXP name);

class Evaluator {
 public:
  // Needs a model that precalc prepared (with the match tables, for the
  // straightforward evaluator).
  Evaluator(Island& model, EvaluatorKind kind, int threads);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // known_source_loglik of the parameters. Given a proposal's acceptance
  // test, the fast evaluator may settle it early (see AcceptanceTest).
  double source_loglik(const ModelParameters& p, AcceptanceTest* test = nullptr);
  // Row g of the allele pool from row g of migration, into row's storage;
  // the fast evaluator spreads a large row over its threads.
  void pool_row(const PlainMatrix& migration, int g, std::vector<std::vector<double>>& row);
  // Where the chain stands after the last source evaluation: it moved
  // there (accepted, or the first state) or stayed.
  void settled(bool accepted);
  // likHi6 for every human (rows) and group (columns).
  Rcpp::NumericMatrix human_loglik(const ModelParameters& p);

 private:
  Island& model_;
  bool early_rejection_;
  std::unique_ptr<FastEvaluator> fast_;
};

#endif
