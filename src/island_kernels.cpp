#include "island_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARNWICK_AVX2 1
#endif

namespace kernels {

namespace {

// exp(x) for x = exponent - top as sum() forms it, skipped where its value
// is exactly known: exp(0) = 1 and exp(-inf) = 0.
inline double exp_shifted(double x) {
  return x == 0.0 ? 1.0 : x == -std::numeric_limits<double>::infinity() ? 0.0 : std::exp(x);
}

std::atomic<int>& chosen() {
  static std::atomic<int> set{static_cast<int>(best_instruction_set())};
  return set;
}

}  // namespace

InstructionSet best_instruction_set() {
#if defined(TARNWICK_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return InstructionSet::avx2;
#endif
#if defined(__SSE2__)
  return InstructionSet::sse2;
#else
  return InstructionSet::scalar;
#endif
}

InstructionSet instruction_set() {
  return static_cast<InstructionSet>(chosen().load(std::memory_order_relaxed));
}

bool use_instruction_set(InstructionSet set) {
  if (static_cast<int>(set) > static_cast<int>(best_instruction_set())) return false;
  chosen().store(static_cast<int>(set), std::memory_order_relaxed);
  return true;
}

logdouble strided_sum(const double* scale, const double* exponent, std::size_t n,
                      std::size_t stride) {
  if (n == 0) return logdouble::zero();
  double top = exponent[0];
  for (std::size_t k = 1; k < n; ++k) {
    if (exponent[k * stride] > top) top = exponent[k * stride];
  }
  if (top < -std::numeric_limits<double>::max()) return logdouble::zero();
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    total += exp_shifted(exponent[k * stride] - top) * scale[k * stride];
  }
  if (total > 1e64 || total < 1e-64) return logdouble(1.0, top + std::log(total));
  return logdouble(total, top);
}

// Plain C++: one double per "register".
namespace portable {
#define KATTR inline
#define KENTRY
typedef double vec;
const int W = 1;
const int A = 1;
KATTR vec vset(double x) { return x; }
KATTR vec vload(const double* p) { return *p; }
KATTR void vstore(double* p, vec x) { *p = x; }
KATTR vec vmul(vec a, vec b) { return a * b; }
KATTR vec vadd(vec a, vec b) { return a + b; }
KATTR vec vmax(vec a, vec b) { return std::max(a, b); }
// A mask is the value 1.0 for a set lane and 0.0 for a clear one.
KATTR vec vlt(vec a, vec b) { return a < b ? 1.0 : 0.0; }
KATTR vec vle(vec a, vec b) { return a <= b ? 1.0 : 0.0; }
KATTR vec vandnot(vec m, vec x) { return m != 0.0 ? 0.0 : x; }
KATTR vec voutside(vec a) { return (a > 1e64 || a < 1e-64) ? 1.0 : 0.0; }
KATTR vec vblend(vec x, vec y, vec m) { return m != 0.0 ? y : x; }
KATTR unsigned vbits(vec m) { return m != 0.0 ? 1u : 0u; }
#include "island_kernels_body.h"
#undef KATTR
#undef KENTRY
}  // namespace portable

#if defined(__SSE2__)
namespace sse2 {
#define KATTR inline
#define KENTRY
typedef __m128d vec;
const int W = 2;
const int A = 1;
KATTR vec vset(double x) { return _mm_set1_pd(x); }
KATTR vec vload(const double* p) { return _mm_loadu_pd(p); }
KATTR void vstore(double* p, vec x) { _mm_storeu_pd(p, x); }
KATTR vec vmul(vec a, vec b) { return _mm_mul_pd(a, b); }
KATTR vec vadd(vec a, vec b) { return _mm_add_pd(a, b); }
KATTR vec vmax(vec a, vec b) { return _mm_max_pd(a, b); }
KATTR vec vlt(vec a, vec b) { return _mm_cmplt_pd(a, b); }
KATTR vec vle(vec a, vec b) { return _mm_cmple_pd(a, b); }
KATTR vec vandnot(vec m, vec x) { return _mm_andnot_pd(m, x); }
KATTR unsigned vbits(vec m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
KATTR vec voutside(vec a) {
  return _mm_or_pd(_mm_cmpgt_pd(a, _mm_set1_pd(1e64)), _mm_cmplt_pd(a, _mm_set1_pd(1e-64)));
}
KATTR vec vblend(vec x, vec y, vec m) { return _mm_or_pd(_mm_and_pd(m, y), _mm_andnot_pd(m, x)); }
#include "island_kernels_body.h"
#undef KATTR
#undef KENTRY
}  // namespace sse2
#endif

#if defined(TARNWICK_AVX2)
// The package is built for the baseline processor, so AVX2 code is marked
// function by function and reached only where the processor has it.
namespace avx2 {
#define KATTR __attribute__((target("avx2"))) inline
#define KENTRY __attribute__((target("avx2")))
typedef __m256d vec;
const int W = 4;
const int A = 2;
KATTR vec vset(double x) { return _mm256_set1_pd(x); }
KATTR vec vload(const double* p) { return _mm256_loadu_pd(p); }
KATTR void vstore(double* p, vec x) { _mm256_storeu_pd(p, x); }
KATTR vec vmul(vec a, vec b) { return _mm256_mul_pd(a, b); }
KATTR vec vadd(vec a, vec b) { return _mm256_add_pd(a, b); }
KATTR vec vmax(vec a, vec b) { return _mm256_max_pd(a, b); }
KATTR vec vlt(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
KATTR vec vle(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
KATTR vec vandnot(vec m, vec x) { return _mm256_andnot_pd(m, x); }
KATTR unsigned vbits(vec m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
KATTR vec voutside(vec a) {
  return _mm256_or_pd(_mm256_cmp_pd(a, _mm256_set1_pd(1e64), _CMP_GT_OQ),
                      _mm256_cmp_pd(a, _mm256_set1_pd(1e-64), _CMP_LT_OQ));
}
KATTR vec vblend(vec x, vec y, vec m) { return _mm256_blendv_pd(x, y, m); }
#include "island_kernels_body.h"
#undef KATTR
#undef KENTRY
}  // namespace avx2
#endif

std::uint32_t bounded_sums(const LaneBlock& block, logdouble* out) {
  switch (instruction_set()) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2: return avx2::bounded_sums_lanes(block, out);
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2: return sse2::bounded_sums_lanes(block, out);
#endif
    default: return portable::bounded_sums_lanes(block, out);
  }
}

void checked_sums(const LaneBlock& block, std::uint32_t which, double* scale, double* exponent,
                  logdouble* out) {
  switch (instruction_set()) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2: avx2::checked_sums_lanes(block, which, scale, exponent, out); return;
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2: sse2::checked_sums_lanes(block, which, scale, exponent, out); return;
#endif
    default: portable::checked_sums_lanes(block, which, scale, exponent, out); return;
  }
}

void plain_trees(const double* weight, const double* f0, const double* f1, int L,
                 double* tree) {
  switch (instruction_set()) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2: avx2::plain_trees_lanes(weight, f0, f1, L, tree); return;
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2: sse2::plain_trees_lanes(weight, f0, f1, L, tree); return;
#endif
    default: portable::plain_trees_lanes(weight, f0, f1, L, tree); return;
  }
}

void shared_code_sums(const double* const* trees, const std::uint8_t* const* codes, int sets,
                      const double* count, std::size_t n, double* totals) {
  switch (instruction_set()) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2:
      avx2::shared_code_sums_lanes(trees, codes, sets, count, n, totals);
      return;
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2:
      sse2::shared_code_sums_lanes(trees, codes, sets, count, n, totals);
      return;
#endif
    default: portable::shared_code_sums_lanes(trees, codes, sets, count, n, totals); return;
  }
}

namespace {

#if defined(TARNWICK_AVX2)
__attribute__((target("avx2"))) void sixteen_products_avx2(
    double w, const int* profile, const double* F0, const double* F1, std::size_t L,
    const int* other, std::size_t stride, double* p) {
  __m256d acc[4];
  for (int k = 0; k < 4; ++k) acc[k] = _mm256_set1_pd(w);
  for (std::size_t l = 0; l < L; ++l) {
    const __m256i a = _mm256_set1_epi32(profile[l]);
    const __m256d f0 = _mm256_set1_pd(F0[l]);
    const __m256d f1 = _mm256_set1_pd(F1[l]);
    const int* row = other + l * stride;
    for (int h = 0; h < 2; ++h) {
      const __m256i eq = _mm256_cmpeq_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * h)), a);
      const __m256d lo = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(eq)));
      const __m256d hi = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(eq, 1)));
      acc[2 * h] = _mm256_mul_pd(acc[2 * h], _mm256_blendv_pd(f0, f1, lo));
      acc[2 * h + 1] = _mm256_mul_pd(acc[2 * h + 1], _mm256_blendv_pd(f0, f1, hi));
    }
  }
  for (int k = 0; k < 4; ++k) _mm256_storeu_pd(p + 4 * k, acc[k]);
}
#endif

#if defined(__SSE2__)
void sixteen_products_sse2(double w, const int* profile, const double* F0, const double* F1,
                           std::size_t L, const int* other, std::size_t stride, double* p) {
  __m128d acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm_set1_pd(w);
  for (std::size_t l = 0; l < L; ++l) {
    const __m128i a = _mm_set1_epi32(profile[l]);
    const __m128d f0 = _mm_set1_pd(F0[l]);
    const __m128d f1 = _mm_set1_pd(F1[l]);
    const int* row = other + l * stride;
    for (int h = 0; h < 4; ++h) {
      const __m128i eq = _mm_cmpeq_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * h)), a);
      const __m128d lo = _mm_castsi128_pd(_mm_unpacklo_epi32(eq, eq));
      const __m128d hi = _mm_castsi128_pd(_mm_unpackhi_epi32(eq, eq));
      acc[2 * h] = _mm_mul_pd(acc[2 * h], _mm_or_pd(_mm_and_pd(lo, f1), _mm_andnot_pd(lo, f0)));
      acc[2 * h + 1] =
          _mm_mul_pd(acc[2 * h + 1], _mm_or_pd(_mm_and_pd(hi, f1), _mm_andnot_pd(hi, f0)));
    }
  }
  for (int k = 0; k < 8; ++k) _mm_storeu_pd(p + 2 * k, acc[k]);
}
#endif

void sixteen_products_portable(double w, const int* profile, const double* F0,
                               const double* F1, std::size_t L, const int* other,
                               std::size_t stride, double* p) {
  for (int k = 0; k < 16; ++k) p[k] = w;
  for (std::size_t l = 0; l < L; ++l) {
    const int* row = other + l * stride;
    for (int k = 0; k < 16; ++k) p[k] *= row[k] == profile[l] ? F1[l] : F0[l];
  }
}

}  // namespace

void sixteen_products(double w, const int* profile, const double* F0, const double* F1,
                      std::size_t L, const int* other, std::size_t stride, double* p) {
  switch (instruction_set()) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2: sixteen_products_avx2(w, profile, F0, F1, L, other, stride, p); return;
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2: sixteen_products_sse2(w, profile, F0, F1, L, other, stride, p); return;
#endif
    default: sixteen_products_portable(w, profile, F0, F1, L, other, stride, p); return;
  }
}

}  // namespace kernels
