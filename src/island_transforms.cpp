// From the sampler's raw parameters to the ones the likelihood reads.
#include <Rcpp.h>

#include "checked.h"
#include "interrupts.h"
#include "island.h"

Rcpp::NumericVector Island::normalise(const Rcpp::NumericVector& x) {
  const R_xlen_t n = x.size();
  double total = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) total += checked::get(x, i);
  Rcpp::NumericVector result(n);
  for (R_xlen_t i = 0; i < n; ++i) checked::set(result, i, checked::get(x, i) / total);
  return result;
}

Rcpp::NumericMatrix Island::normalise_rows(const Rcpp::NumericMatrix& m) {
  const int r = m.nrow();
  const int c = m.ncol();
  Rcpp::NumericMatrix result(Rcpp::no_init(r, c));
  Rcpp::NumericVector row(c);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) checked::set(row, j, checked::get(m, i, j));
    const Rcpp::NumericVector scaled = normalise(row);
    for (int j = 0; j < c; ++j) checked::set(result, i, j, checked::get(scaled, j));
  }
  return result;
}

Rcpp::NumericMatrix Island::matrix_product(const Rcpp::NumericMatrix& left,
                                           const Rcpp::NumericMatrix& right) {
  const int r = left.nrow();
  const int K = left.ncol();
  const int c = right.ncol();
  if (right.nrow() < K) {
    Rcpp::stop("matrix_product: the right operand has " + std::to_string(right.nrow()) +
               " rows, the left one " + std::to_string(K) + " columns");
  }
  Rcpp::NumericMatrix result(Rcpp::no_init(r, c));
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      double total = 0.0;
      for (int k = 0; k < K; ++k) total += checked::get(left, i, k) * checked::get(right, k, j);
      checked::set(result, i, j, total);
    }
  }
  return result;
}

AlleleTable Island::calc_b(const Rcpp::NumericMatrix& migration) {
  AlleleTable b(ng);
  // With thousands of groups the table takes long enough to need polling.
  interrupt_poller poller;
  for (int g = 0; g < ng; ++g) {
    b[g] = calc_b_row(migration, g);
    poller.poll();
  }
  return b;
}

// Row g of the allele pool: the groups' allele frequencies mixed by row g of
// migration, each sum accumulated over the groups in order.
std::vector<std::vector<double>> Island::calc_b_row(const Rcpp::NumericMatrix& migration,
                                                    int g) {
  std::vector<double> weights(ng);
  for (int s = 0; s < ng; ++s) weights[s] = checked::get(migration, g, s);
  std::vector<std::vector<double>> row(nloc);
  for (int l = 0; l < nloc; ++l) {
    const std::size_t A = allele_freq[g][l].size();
    std::vector<double>& pool = row[l];
    pool.assign(A, 0.0);
    for (std::size_t a = 0; a < A; ++a) {
      for (int s = 0; s < ng; ++s) pool[a] = allele_freq[s][l][a] * weights[s] + pool[a];
    }
  }
  return row;
}
