/*
 * Routes each likelihood request either to a FastEvaluator or to the member functions of Island.
 * The kind is fixed at construction, and from then on a null fast_ means the straightforward path.
 * After a source evaluation, settled() passes on whether the chain moved, which the fast path's
 * cache must follow.
 */
#include "island_evaluator.h"

#include "checked.h"
#include "interrupts.h"
#include "island_fast.h"

EvaluatorKind evaluator_kind(SEXP name) {
  // Short-circuiting keeps STRING_ELT from reading anything but a string vector of length one;
  // other values, NA included, fall through to the error.
  if (TYPEOF(name) == STRSXP && Rf_length(name) == 1 && STRING_ELT(name, 0) != NA_STRING) {
    const std::string value = CHAR(STRING_ELT(name, 0));
    if (value == "fast") return EvaluatorKind::fast;
    if (value == "straightforward") return EvaluatorKind::straightforward;
    if (value == "fast-no-early-rejection") return EvaluatorKind::fast_without_early_rejection;
  }
  Rcpp::stop("evaluator must be \"fast\", \"straightforward\" or \"fast-no-early-rejection\"");
}

Evaluator::Evaluator(Island& model, EvaluatorKind kind, int threads)
    : model_(model), early_rejection_(kind == EvaluatorKind::fast) {
  if (kind != EvaluatorKind::straightforward) {
    fast_ = std::make_unique<FastEvaluator>(model, threads);
  }
}

// Defined here, where FastEvaluator is complete, because unique_ptr cannot delete a type that is
// only forward declared.
Evaluator::~Evaluator() = default;

double Evaluator::source_loglik(const ModelParameters& p, AcceptanceTest* test) {
  // With a null test every changed group is scored to the end; otherwise NaN may return, meaning
  // rejection was proved early.
  if (fast_) return fast_->source_loglik(p, early_rejection_ ? test : nullptr);
  return model_.known_source_loglik(p.migration, p.b, p.mutation, p.recombination);
}

Rcpp::NumericMatrix Evaluator::human_loglik(const ModelParameters& p) {
  if (fast_) return fast_->human_loglik(p);
  const int nhum = model_.human_alleles.nrow();
  const int ng = model_.ng;
  Rcpp::NumericMatrix result = checked::zero_matrix(nhum, ng);
  interrupt_poller poller;
  for (int h = 0; h < nhum; ++h) {
    for (int g = 0; g < ng; ++g) {
      checked::set(result, h, g,
                   model_.likHi6(h, g, p.migration, p.b, p.mutation, p.recombination));
    }
    poller.poll();
  }
  return result;
}

void Evaluator::pool_row(const PlainMatrix& migration, int g,
                         std::vector<std::vector<double>>& row) {
  if (fast_) {
    fast_->pool_row(migration, g, row);
  } else {
    model_.calc_b_row_into(migration, g, row);
  }
}

void Evaluator::settled(bool accepted) {
  if (fast_) fast_->settled(accepted);
}
