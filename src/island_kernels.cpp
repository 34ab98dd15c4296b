/*
 * Compiles the shared kernel body once per instruction set and picks one of the resulting tables
 * at run time. Each namespace first defines the vector operations the body needs and then includes
 * it, so the portable, SSE2 and AVX2 kernels take the same steps with 1, 2 or 4 doubles per
 * register. The first call of chosen() probes the processor, and later calls read the stored table
 * pointer until use_instruction_set replaces it. exp_shifted must stand before the inclusions
 * because the body calls it.
 */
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

}  // namespace

InstructionSet best_instruction_set() {
#if defined(TARNWICK_AVX2)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return InstructionSet::avx2;
#endif
#if defined(__SSE2__)
  // Needs no run-time test: a build that defines __SSE2__ already assumes a processor with it.
  return InstructionSet::sse2;
#else
  return InstructionSet::scalar;
#endif
}

// Two passes: the first finds the largest exponent, the second adds each scale times exp(exponent
// - top) in index order, which fixes the rounding. Scales 3 and 5 with exponents 0 and -2 give top
// 0 and total 3 + 5 exp(-2).
logdouble strided_sum(const double* scale, const double* exponent, std::size_t n,
                      std::size_t stride) {
  if (n == 0) return logdouble::zero();
  double top = exponent[0];
  for (std::size_t k = 1; k < n; ++k) {
    if (exponent[k * stride] > top) top = exponent[k * stride];
  }
  // Only -inf is below the lowest finite double, so every term is zero here; going on would form
  // -inf - -inf, a NaN.
  if (top < -std::numeric_limits<double>::max()) return logdouble::zero();
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    total += exp_shifted(exponent[k * stride] - top) * scale[k * stride];
  }
  return sum_total(total, top);
}

// Plain C++: one double per "register".
namespace portable {
#define KATTR inline
#define KENTRY
typedef double vec;
// W must divide both lanes and tree_lanes, since the body splits its blocks into lanes / W and
// tree_lanes / W registers.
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
KATTR vec voutside(vec a) { return outside_band(a) ? 1.0 : 0.0; }
KATTR vec vmatch(const int* p, int a) { return *p == a ? 1.0 : 0.0; }
KATTR vec vblend(vec x, vec y, vec m) { return m != 0.0 ? y : x; }
KATTR unsigned vbits(vec m) { return m != 0.0 ? 1u : 0u; }
#include "island_kernels_body.h"
#undef KATTR
#undef KENTRY
}  // namespace portable

// The operations whose intrinsics differ between the x86 sets only by
// their prefix (_mm for SSE2, _mm256 for AVX2).
#define TARNWICK_VECTOR_ARITHMETIC(P)                                    \
  KATTR vec vset(double x) { return P##_set1_pd(x); }                   \
  KATTR vec vload(const double* p) { return P##_loadu_pd(p); }          \
  KATTR void vstore(double* p, vec x) { P##_storeu_pd(p, x); }          \
  KATTR vec vmul(vec a, vec b) { return P##_mul_pd(a, b); }             \
  KATTR vec vadd(vec a, vec b) { return P##_add_pd(a, b); }             \
  KATTR vec vmax(vec a, vec b) { return P##_max_pd(a, b); }
// Both rely on masks whose lanes are all ones or all zeros: andnot forms ~m & x, and movemask
// gathers the sign bits.
#define TARNWICK_VECTOR_MASKS(P)                                         \
  KATTR vec vandnot(vec m, vec x) { return P##_andnot_pd(m, x); }       \
  KATTR unsigned vbits(vec m) { return static_cast<unsigned>(P##_movemask_pd(m)); }

#if defined(__SSE2__)
namespace sse2 {
#define KATTR inline
#define KENTRY
typedef __m128d vec;
const int W = 2;
const int A = 1;
TARNWICK_VECTOR_ARITHMETIC(_mm)
KATTR vec vlt(vec a, vec b) { return _mm_cmplt_pd(a, b); }
KATTR vec vle(vec a, vec b) { return _mm_cmple_pd(a, b); }
TARNWICK_VECTOR_MASKS(_mm)
KATTR vec voutside(vec a) {
  return _mm_or_pd(_mm_cmpgt_pd(a, _mm_set1_pd(band_high)), _mm_cmplt_pd(a, _mm_set1_pd(band_low)));
}
KATTR vec vmatch(const int* p, int a) {
  // Loads just the two ints at p; the upper half of eq compares zeros with a and is dropped by the
  // unpack below.
  const __m128i eq = _mm_cmpeq_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                     _mm_set1_epi32(a));
  // Doubles each 32-bit result to fill a 64-bit lane: ints {3, 7} against a = 7 give one clear
  // lane and one set lane.
  return _mm_castsi128_pd(_mm_unpacklo_epi32(eq, eq));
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
// Two ancestors of 16 / 4 = 4 registers each make 8 independent multiplication chains; the body
// takes an odd last ancestor alone.
const int A = 2;
TARNWICK_VECTOR_ARITHMETIC(_mm256)
KATTR vec vlt(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
// The ordered predicates are false for NaN, as the portable < and <= are.
KATTR vec vle(vec a, vec b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
TARNWICK_VECTOR_MASKS(_mm256)
KATTR vec voutside(vec a) {
  return _mm256_or_pd(_mm256_cmp_pd(a, _mm256_set1_pd(band_high), _CMP_GT_OQ),
                      _mm256_cmp_pd(a, _mm256_set1_pd(band_low), _CMP_LT_OQ));
}
KATTR vec vmatch(const int* p, int a) {
  const __m128i eq = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                     _mm_set1_epi32(a));
  // Sign extension turns a 32-bit -1 into 64 set bits, a full lane mask.
  return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(eq));
}
KATTR vec vblend(vec x, vec y, vec m) { return _mm256_blendv_pd(x, y, m); }
#include "island_kernels_body.h"
#undef KATTR
#undef KENTRY
}  // namespace avx2
#endif
#undef TARNWICK_VECTOR_ARITHMETIC
#undef TARNWICK_VECTOR_MASKS

namespace {

const KernelTable& table_of(InstructionSet set) {
  switch (set) {
#if defined(TARNWICK_AVX2)
    case InstructionSet::avx2: return avx2::kernel_table;
#endif
#if defined(__SSE2__)
    case InstructionSet::sse2: return sse2::kernel_table;
#endif
    // Also serves a set that this build did not compile.
    default: return portable::kernel_table;
  }
}

// The instruction set in use and its kernels, chosen once at start-up (and
// again only by use_instruction_set).
struct Choice {
  std::atomic<int> set;
  // Relaxed access is enough because the pointer leads to constant tables, so no other data has to
  // be published with it.
  std::atomic<const KernelTable*> table;
};

Choice& chosen() {
  static Choice choice{{static_cast<int>(best_instruction_set())},
                       {&table_of(best_instruction_set())}};
  return choice;
}

}  // namespace

const KernelTable& active_kernels() { return *chosen().table.load(std::memory_order_relaxed); }

InstructionSet instruction_set() {
  return static_cast<InstructionSet>(chosen().set.load(std::memory_order_relaxed));
}

bool use_instruction_set(InstructionSet set) {
  // Relies on the enum running from weakest to strongest: where the best is sse2 (1), avx2 (2) is
  // refused and scalar (0) accepted. A refusal leaves the current choice as it was.
  if (static_cast<int>(set) > static_cast<int>(best_instruction_set())) return false;
  chosen().set.store(static_cast<int>(set), std::memory_order_relaxed);
  chosen().table.store(&table_of(set), std::memory_order_relaxed);
  return true;
}

}  // namespace kernels
