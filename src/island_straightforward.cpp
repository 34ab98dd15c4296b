/*
 * Computes the source and human likelihoods and rows of the allele pool by passing the parameters
 * on to the Island model, whose tables it reads through a reference. Only the scratch weights
 * persist between calls, and they are refilled each time.
 */
#include "island_straightforward.h"

#include "checked.h"
#include "interrupts.h"

double StraightforwardEvaluator::source_loglik(const ModelParameters& p, AcceptanceTest*) {
  return model_.known_source_loglik(p.migration, p.b, p.mutation, p.recombination);
}

Rcpp::NumericMatrix StraightforwardEvaluator::human_loglik(const ModelParameters& p) {
  const int nhum = model_.human_alleles.nrow();
  const int ng = model_.ng;
  Rcpp::NumericMatrix result = checked::zero_matrix(nhum, ng);
  interrupt_poller poller;
  for (int h = 0; h < nhum; ++h) {
    for (int g = 0; g < ng; ++g) {
      checked::set(result, h, g,
                   model_.likHi6(h, g, p.migration, p.b, p.mutation, p.recombination));
    }
    // Polled once per human, after its whole row is filled.
    poller.poll();
  }
  return result;
}

void StraightforwardEvaluator::pool_row(const PlainMatrix& migration, int g,
                                        std::vector<std::vector<double>>& row) {
  pool_row_of(model_.allele_freq, migration, g, weights_, row);
}
