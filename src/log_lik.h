#ifndef TARNWICK_LOG_LIK_H
#define TARNWICK_LOG_LIK_H

#include <Rcpp.h>

// Log-likelihood of grouped human cases under a mixture of sources whose
// attribution probabilities are given as log-odds against the last source.
double log_lik(Rcpp::NumericMatrix humans, Rcpp::List lik,
               Rcpp::NumericVector log_odds);

#endif
