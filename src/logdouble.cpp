/*
 * Finds the largest exponent in a first pass, then totals the scales weighted relative to it.
 */
#include "logdouble.h"

#include <limits>

logdouble sum(const logdouble* v, std::size_t n) {
  if (n == 0) return logdouble::zero();
  double top = v[0].exponent;
  for (std::size_t k = 1; k < n; ++k) {
    if (v[k].exponent > top) top = v[k].exponent;
  }
  // With top at minus infinity, the subtraction below would give NaN.
  if (top < -std::numeric_limits<double>::max()) return logdouble::zero();
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) total += std::exp(v[k].exponent - top) * v[k].scale;
  return sum_total(total, top);
}
