// The chain's parameters in plain C++ storage, and the row functions that
// transform them: a proposal changes one row in place and recomputes only
// what depends on it, without touching R.
#ifndef TARNWICK_ISLAND_PARAMETERS_H
#define TARNWICK_ISLAND_PARAMETERS_H

#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "checked.h"

// [g][locus][allele id]
typedef std::vector<std::vector<std::vector<double>>> AlleleTable;

// A matrix of doubles in plain C++ storage, column-major like R's, for the
// chain's state: proposals change it in place without touching R.
struct PlainMatrix {
  int nrow = 0;
  int ncol = 0;
  std::vector<double> x;

  PlainMatrix() = default;
  PlainMatrix(int rows, int cols)
      : nrow(rows), ncol(cols), x(static_cast<std::size_t>(rows) * cols, 0.0) {}
  explicit PlainMatrix(const Rcpp::NumericMatrix& m) : PlainMatrix(m.nrow(), m.ncol()) {
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = checked::get(m, static_cast<R_xlen_t>(k));
  }
  double& operator()(int i, int j) { return x[i + static_cast<std::size_t>(j) * nrow]; }
  double operator()(int i, int j) const { return x[i + static_cast<std::size_t>(j) * nrow]; }
  Rcpp::NumericMatrix to_r() const;
};

// Element access shared by the arithmetic on R matrices (checked) and on
// plain ones, so that both paths run the very same operations.
inline double at(const Rcpp::NumericMatrix& m, int i, int j) { return checked::get(m, i, j); }
inline double at(const PlainMatrix& m, int i, int j) { return m(i, j); }
inline double flat_at(const Rcpp::NumericMatrix& m, R_xlen_t k) { return checked::get(m, k); }
inline double flat_at(const PlainMatrix& m, R_xlen_t k) { return m.x[k]; }
inline int rows_of(const Rcpp::NumericMatrix& m) { return m.nrow(); }
inline int rows_of(const PlainMatrix& m) { return m.nrow; }
inline int cols_of(const Rcpp::NumericMatrix& m) { return m.ncol(); }
inline int cols_of(const PlainMatrix& m) { return m.ncol; }

// Alleles a0 .. a1 - 1 of locus l of a row of the allele pool, into out
// (indexed by allele id): the groups' frequencies mixed by the row's
// weights. Each allele's value is the same however a row is split.
void pool_alleles(const AlleleTable& allele_freq, const double* weights, int ng,
                  std::size_t l, std::size_t a0, std::size_t a1, double* out);
// One allele's entry of a pool row alone, from its frequencies in the ng
// groups side by side, with the very operations of pool_alleles, so that it
// has the same bits as the row's entry.
inline double pool_value(const double* freq, const double* weights, int ng) {
  if (ng == 0) return 0.0;
  double v = freq[0] * weights[0] + 0.0;
  for (int s = 1; s < ng; ++s) v = freq[s] * weights[s] + v;
  return v;
}
// The first ng groups' frequencies by locus and allele, an allele's values
// side by side ([l][a * ng + s]), for pool_value: one line read instead of
// one per group.
std::vector<std::vector<double>> freq_by_allele(const AlleleTable& allele_freq, int ng);
// Gives row g of the pool its shape, one vector of alleles per locus.
void size_pool_row(const AlleleTable& allele_freq, int g, std::vector<std::vector<double>>& row);

// out[k * stride] = x[k * stride] / (x[0] + ... + x[n-1]), the sum formed
// from 0.0 in index order.
void normalise_values(const double* x, double* out, std::size_t n, std::size_t stride);
// Row i of out = normalise(row i of m).
void normalise_row(const PlainMatrix& m, PlainMatrix& out, int i);
// Row i of out = normalise(row i of left x right).
void product_row(const PlainMatrix& left, const PlainMatrix& right, PlainMatrix& out, int i);
// Row g of the pool from row g of migration, into row's existing storage;
// `weights` is the caller's scratch, so that nothing is allocated per
// proposal.
void pool_row_of(const AlleleTable& allele_freq, const PlainMatrix& migration, int g,
                 std::vector<double>& weights, std::vector<std::vector<double>>& row);

#endif
