// One attribution run: a fresh model, read, sampled and handed back to R.
#include <Rcpp.h>

#include "checked.h"
#include "island.h"

Rcpp::List island(Rcpp::IntegerMatrix isolates, Rcpp::NumericVector migration_prior,
                  Rcpp::NumericVector mutation_prior,
                  Rcpp::NumericVector recombination_prior,
                  Rcpp::NumericMatrix mutation_design,
                  Rcpp::NumericMatrix recombination_design, int samples, int burnin,
                  int thin) {
  Island model;
  model.initialise(isolates);
  const double shape = checked::get(migration_prior, 0);
  if (migration_prior.size() == 0) {
    Rcpp::stop("migration_prior must hold a Gamma shape; it is empty");
  }
  model.mcmc6f(shape, mutation_prior, recombination_prior, mutation_design,
               recombination_design, samples, burnin, thin);
  Rcpp::List result;
  result["hum_lik"] = model.hum_lik;
  result["evolution"] = model.evolution;
  result["accept"] = model.accept;
  return result;
}
