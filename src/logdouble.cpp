#include "logdouble.h"

#include <limits>

logdouble sum(const std::vector<logdouble>& v) {
  if (v.empty()) return logdouble::zero();
  double top = v[0].exponent;
  for (std::size_t k = 1; k < v.size(); ++k) {
    if (v[k].exponent > top) top = v[k].exponent;
  }
  if (top < -std::numeric_limits<double>::max()) return logdouble::zero();
  double total = 0.0;
  for (const logdouble& x : v) total += std::exp(x.exponent - top) * x.scale;
  if (total > 1e64 || total < 1e-64) return logdouble(1.0, top + std::log(total));
  return logdouble(total, top);
}
