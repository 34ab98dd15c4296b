#include "log_lik.h"

#include <cmath>
#include <string>
#include <vector>

#include "checked.h"

namespace {

// Attribution probabilities: exp(log-odds) with the last source fixed at 1,
// scaled by the reciprocal of their total.
std::vector<double> attribution_probabilities(const Rcpp::NumericVector& log_odds) {
  std::vector<double> pi;
  pi.reserve(static_cast<std::size_t>(log_odds.size()) + 1);
  for (R_xlen_t j = 0; j < log_odds.size(); ++j) {
    pi.push_back(std::exp(checked::get(log_odds, j)));
  }
  pi.push_back(1.0);
  double total = 0.0;
  for (double e : pi) total += e;
  const double q = 1.0 / total;
  for (double& e : pi) e = e * q;
  return pi;
}

// Row numbers index the likelihood table; anything that cannot address a
// row (NA, below 1, not finite, or too large to be an index) is refused here
// so that no table is ever read outside its storage.
R_xlen_t likelihood_row(double row_number, R_xlen_t human_row) {
  if (!(row_number > 0.0) || !(row_number < 4503599627370496.0)) {
    Rcpp::stop("humans: the likelihood row number in column 1 must be above 0 "
               "and finite, not " + std::string(ISNAN(row_number) ? "NA" :
               std::to_string(row_number)) + " (row " +
               std::to_string(human_row + 1) + ")");
  }
  return static_cast<R_xlen_t>(row_number - 1.0);
}

}  // namespace

double log_lik(Rcpp::NumericMatrix humans, Rcpp::List lik,
               Rcpp::NumericVector log_odds) {
  SEXP offset_element = checked::get(lik, 0);
  if (lik.size() < 1) {
    Rcpp::stop("lik must be a list of two elements (log offsets, likelihood "
               "table), not 0");
  }
  Rcpp::NumericVector log_offset(offset_element);

  SEXP table_element = checked::get(lik, 1);
  if (lik.size() < 2) {
    Rcpp::stop("lik must be a list of two elements (log offsets, likelihood "
               "table), not 1");
  }
  Rcpp::NumericMatrix lik_table(table_element);
  const R_xlen_t K = lik_table.nrow();

  const std::vector<double> pi = attribution_probabilities(log_odds);
  const std::size_t S = pi.size();

  const R_xlen_t n = humans.nrow();
  double ll = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const R_xlen_t t = likelihood_row(checked::get(humans, i), i);
    double m = 0.0;
    for (std::size_t j = 0; j < S; ++j) {
      m += pi[j] * checked::get(lik_table, t + K * static_cast<R_xlen_t>(j));
    }
    const double v = checked::get(log_offset, t) + std::log(m);
    ll = ll + v * checked::get(humans, i + n);
  }
  return ll;
}
