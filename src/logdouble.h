// A non-negative number carried as scale x exp(exponent), so that products
// of hundreds of probabilities neither underflow nor overflow. The scale is
// folded into the exponent only when it leaves the band [band_low,
// band_high], which keeps calls to log() rare.
#ifndef TARNWICK_LOGDOUBLE_H
#define TARNWICK_LOGDOUBLE_H

#include <cmath>
#include <vector>

// The renormalisation band. Every evaluator renormalises at the same
// limits, so that their products agree bit for bit; stored runs rely on it.
constexpr double band_low = 1e-64;
constexpr double band_high = 1e64;
inline bool outside_band(double x) { return x > band_high || x < band_low; }

struct logdouble {
  double scale = 1.0;
  double exponent = 0.0;

  logdouble() = default;
  logdouble(double scale_, double exponent_) : scale(scale_), exponent(exponent_) {}

  static logdouble from(double x) {
    if (outside_band(x)) return logdouble(1.0, std::log(x));
    return logdouble(x, 0.0);
  }

  static logdouble zero() { return logdouble(1.0, std::log(0.0) + 0.0); }

  void renormalise() {
    if (outside_band(scale)) {
      exponent += std::log(scale);
      scale = 1.0;
    }
  }

  void multiply(double y) {
    scale *= y;
    renormalise();
  }

  void divide(int n) {
    scale /= static_cast<double>(n);
    renormalise();
  }

  double log() const { return exponent + std::log(scale); }
};

// The last step of a sum of log-space numbers: the total of their scales
// relative to the largest exponent `top`, as a logdouble.
inline logdouble sum_total(double total, double top) {
  if (outside_band(total)) return logdouble(1.0, top + std::log(total));
  return logdouble(total, top);
}

// sum() of plain scores (each zero or inside the band, exponent 0) added in
// order into `total`: the largest exponent is 0 exactly when the total is
// positive.
inline logdouble plain_total(double total) {
  if (!(total > 0.0)) return logdouble::zero();
  return sum_total(total, 0.0);
}

// Sum of log-space numbers, pivoting on the largest exponent so that no
// term overflows.
logdouble sum(const logdouble* v, std::size_t n);
inline logdouble sum(const std::vector<logdouble>& v) { return sum(v.data(), v.size()); }

#endif
