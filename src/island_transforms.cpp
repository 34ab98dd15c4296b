// From the sampler's raw parameters to the ones the likelihood reads.
//
// Each transform's arithmetic is written once, below, on plain numbers; the
// forms on R objects (read and written through checked access) and the
// chain's in-place forms on its plain state both call it, so that a stored
// run replays bit for bit whichever form produced it.
#include <Rcpp.h>

#include "checked.h"
#include "interrupts.h"
#include "island.h"

namespace {

// Element (i, j) of left x right, summed over k in order from 0.0.
template <class M>
double product_entry(const M& left, const M& right, int i, int j) {
  double total = 0.0;
  for (int k = 0; k < cols_of(left); ++k) total += at(left, i, k) * at(right, k, j);
  return total;
}

template <class M>
void check_product_shapes(const M& left, const M& right) {
  if (rows_of(right) < cols_of(left)) {
    Rcpp::stop("matrix_product: the right operand has " + std::to_string(rows_of(right)) +
               " rows, the left one " + std::to_string(cols_of(left)) + " columns");
  }
}

// Row g of the pool, sized and filled locus by locus.
void pool_row(const AlleleTable& allele_freq, const double* weights, int ng, int g,
              std::vector<std::vector<double>>& row) {
  size_pool_row(allele_freq, g, row);
  for (std::size_t l = 0; l < row.size(); ++l) {
    pool_alleles(allele_freq, weights, ng, l, 0, row[l].size(), row[l].data());
  }
}

}  // namespace

void normalise_values(const double* x, double* out, std::size_t n, std::size_t stride) {
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += x[i * stride];
  for (std::size_t i = 0; i < n; ++i) out[i * stride] = x[i * stride] / total;
}

// The pool of one allele: the groups' frequencies mixed by the weights,
// accumulated over the groups in order. Each allele's sum is formed in that
// order however the alleles are split, so the alleles run innermost, where
// they are independent and contiguous.
void pool_alleles(const AlleleTable& allele_freq, const double* weights, int ng,
                  std::size_t l, std::size_t a0, std::size_t a1, double* out) {
  if (ng == 0) {
    for (std::size_t a = a0; a < a1; ++a) out[a] = 0.0;
    return;
  }
  // The first group's term is added to the sum's start, 0.
  const double* f0 = allele_freq[0][l].data();
  for (std::size_t a = a0; a < a1; ++a) out[a] = f0[a] * weights[0] + 0.0;
  for (int s = 1; s < ng; ++s) {
    const double* f = allele_freq[s][l].data();
    const double w = weights[s];
    for (std::size_t a = a0; a < a1; ++a) out[a] = f[a] * w + out[a];
  }
}

std::vector<std::vector<double>> freq_by_allele(const AlleleTable& allele_freq, int groups) {
  const std::size_t ng = groups < 0 ? 0 : static_cast<std::size_t>(groups);
  std::vector<std::vector<double>> out(ng == 0 ? 0 : allele_freq[0].size());
  for (std::size_t l = 0; l < out.size(); ++l) {
    const std::size_t A = allele_freq[0][l].size();
    out[l].resize(A * ng);
    for (std::size_t s = 0; s < ng; ++s) {
      for (std::size_t a = 0; a < A; ++a) out[l][a * ng + s] = allele_freq[s][l][a];
    }
  }
  return out;
}

void size_pool_row(const AlleleTable& allele_freq, int g, std::vector<std::vector<double>>& row) {
  const std::size_t nloc = allele_freq[g].size();
  row.resize(nloc);
  for (std::size_t l = 0; l < nloc; ++l) row[l].resize(allele_freq[g][l].size());
}

Rcpp::NumericMatrix PlainMatrix::to_r() const {
  Rcpp::NumericMatrix m(Rcpp::no_init(nrow, ncol));
  for (std::size_t k = 0; k < x.size(); ++k) checked::set(m, static_cast<R_xlen_t>(k), x[k]);
  return m;
}

Rcpp::NumericVector Island::normalise(const Rcpp::NumericVector& x) {
  const R_xlen_t n = x.size();
  std::vector<double> in(n), out(n);
  for (R_xlen_t i = 0; i < n; ++i) in[i] = checked::get(x, i);
  normalise_values(in.data(), out.data(), n, 1);
  Rcpp::NumericVector result(n);
  for (R_xlen_t i = 0; i < n; ++i) checked::set(result, i, out[i]);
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

void normalise_row(const PlainMatrix& m, PlainMatrix& out, int i) {
  normalise_values(&m.x[i], &out.x[i], m.ncol, m.nrow);
}

Rcpp::NumericMatrix Island::matrix_product(const Rcpp::NumericMatrix& left,
                                           const Rcpp::NumericMatrix& right) {
  check_product_shapes(left, right);
  const int r = left.nrow();
  const int c = right.ncol();
  Rcpp::NumericMatrix result(Rcpp::no_init(r, c));
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) checked::set(result, i, j, product_entry(left, right, i, j));
  }
  return result;
}

void product_row(const PlainMatrix& left, const PlainMatrix& right, PlainMatrix& out, int i) {
  check_product_shapes(left, right);
  for (int j = 0; j < right.ncol; ++j) out(i, j) = product_entry(left, right, i, j);
  normalise_values(&out.x[i], &out.x[i], out.ncol, out.nrow);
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
  std::vector<std::vector<double>> row;
  pool_row(allele_freq, weights.data(), ng, g, row);
  return row;
}

void pool_row_of(const AlleleTable& allele_freq, const PlainMatrix& migration, int g,
                 std::vector<double>& weights, std::vector<std::vector<double>>& row) {
  // Row g of a column-major matrix is strided; the weights are gathered
  // into the caller's scratch.
  const int ng = migration.ncol;
  weights.resize(ng);
  for (int s = 0; s < ng; ++s) weights[s] = migration(g, s);
  pool_row(allele_freq, weights.data(), ng, g, row);
}
