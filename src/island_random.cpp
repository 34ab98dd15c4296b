// The chain's random numbers: from R's generator on R's thread, or from a
// replica of R's L'Ecuyer-CMRG generator on a chain's own thread.
#include "island_random.h"

#include <Rcpp.h>
#include <Rmath.h>

#include <cmath>
#include <limits>
#include <stdexcept>

thread_local HeldUniform* RandomSource::current = nullptr;
thread_local CmrgStream* RandomSource::bound = nullptr;

namespace {

const std::int64_t m1 = 4294967087LL, m2 = 4294944443LL;

// .Random.seed[1] is the generator's kind plus 100 times the kind of its
// normals (plus 10000 times the kind of sample()).
const int lecuyer_kind = 7, inversion_kind = 4;

}  // namespace

bool CmrgStream::replays(const int* seed, int length) {
  if (length != 7 || seed[0] == NA_INTEGER || seed[0] < 0) return false;
  return seed[0] % 100 == lecuyer_kind && (seed[0] % 10000) / 100 == inversion_kind;
}

CmrgStream::CmrgStream(const int* seed) : code_(seed[0]) {
  for (int j = 0; j < 6; ++j) s_[j] = static_cast<std::uint32_t>(seed[1 + j]);
}

void CmrgStream::save(int* seed) const {
  seed[0] = code_;
  for (int j = 0; j < 6; ++j) seed[1 + j] = static_cast<int>(s_[j]);
}

// One of MRG32k3a's two recurrences on its last three values x[0..2]:
// a x[k] - b x[0], reduced mod m as R reduces it, becomes the newest value.
std::int64_t CmrgStream::recur(std::uint32_t* x, std::int64_t a, int k, std::int64_t b,
                               std::int64_t m) {
  std::int64_t p = a * x[k] - b * x[0];
  p -= (p / m) * m;
  if (p < 0) p += m;
  x[0] = x[1];
  x[1] = x[2];
  x[2] = static_cast<std::uint32_t>(p);
  return p;
}

// The two recurrences' difference scaled into (0, 1); it is never 0 or 1.
double CmrgStream::uniform() {
  const std::int64_t p1 = recur(s_, 1403580LL, 1, 810728LL, m1);
  const std::int64_t p2 = recur(s_ + 3, 527612LL, 2, 1370589LL, m2);
  const std::int64_t d = p1 > p2 ? p1 - p2 : p1 - p2 + m1;
  return static_cast<double>(d) * 2.328306549295727688e-10;
}

// Inversion from 2^27 levels of one uniform refined by a second, as R's
// normals are drawn; qnorm is arithmetic only, safe on any thread.
double CmrgStream::normal() {
  const double big = 134217728.0;
  double u = uniform();
  u = static_cast<int>(big * u) + uniform();
  return Rf_qnorm5(u / big, 0.0, 1.0, 1, 0);
}

double RandomSource::uniform() {
  if (current != nullptr) {
    current->taken += 1;
    return current->u;
  }
  if (bound != nullptr) {
    // As runif(0, 1): a draw of 0 or 1 would be drawn again.
    double u;
    do {
      u = bound->uniform();
    } while (u <= 0.0 || u >= 1.0);
    return u;
  }
  return Rf_runif(0.0, 1.0);
}

int RandomSource::index(int n) { return static_cast<int>(static_cast<double>(n) * uniform()); }

double RandomSource::gamma(double shape) {
  // Only starting states draw Gammas, and they are drawn on R's thread.
  if (bound != nullptr) throw std::logic_error("a Gamma draw from a chain's own thread");
  return Rf_rgamma(shape, 1.0);
}

double RandomSource::lognormal(double meanlog, double sdlog) {
  if (bound == nullptr) return Rf_rlnorm(meanlog, sdlog);
  // rlnorm's cases: no draw for an infinite mean or a zero step.
  if (std::isnan(meanlog) || !std::isfinite(sdlog) || sdlog < 0.0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (sdlog == 0.0 || !std::isfinite(meanlog)) return std::exp(meanlog);
  return std::exp(meanlog + sdlog * bound->normal());
}
