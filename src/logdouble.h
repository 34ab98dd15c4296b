// A non-negative number carried as scale x exp(exponent), so that products
// of hundreds of probabilities neither underflow nor overflow. The scale is
// folded into the exponent only when it leaves [1e-64, 1e64], which keeps
// calls to log() rare.
#ifndef TARNWICK_LOGDOUBLE_H
#define TARNWICK_LOGDOUBLE_H

#include <cmath>
#include <vector>

struct logdouble {
  double scale = 1.0;
  double exponent = 0.0;

  logdouble() = default;
  logdouble(double scale_, double exponent_) : scale(scale_), exponent(exponent_) {}

  static logdouble from(double x) {
    if (x > 1e64 || x < 1e-64) return logdouble(1.0, std::log(x));
    return logdouble(x, 0.0);
  }

  static logdouble zero() { return logdouble(1.0, std::log(0.0) + 0.0); }

  void renormalise() {
    if (scale > 1e64 || scale < 1e-64) {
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

// Sum of log-space numbers, pivoting on the largest exponent so that no
// term overflows.
logdouble sum(const logdouble* v, std::size_t n);
inline logdouble sum(const std::vector<logdouble>& v) { return sum(v.data(), v.size()); }

#endif
