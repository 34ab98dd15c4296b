// Kernels of the fast evaluator for many loci: a block of up to `lanes`
// evaluated types is scored against all ancestors of one group at once, one
// lane per evaluated type. Every lane does its own products and its own sum
// in exactly the order of the straightforward evaluator (logdouble's steps,
// ancestors in order), so results agree bit for bit; only independent lanes
// run side by side, and IEEE multiplication and addition give the same bits
// in a vector register as in a scalar one.
//
// The instruction set is chosen once at run time: AVX2 where the processor
// has it, SSE2 as the x86-64 baseline, plain C++ elsewhere.
#ifndef TARNWICK_ISLAND_KERNELS_H
#define TARNWICK_ISLAND_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "logdouble.h"

namespace kernels {

// Evaluated types scored side by side.
const int lanes = 16;

enum class InstructionSet { scalar = 0, sse2 = 1, avx2 = 2 };

// The instruction set in use.
InstructionSet instruction_set();
// The best one this processor runs.
InstructionSet best_instruction_set();
// Chooses the instruction set (for tests, which run every path on one
// machine); refuses, returning false, one that the processor lacks.
bool use_instruction_set(InstructionSet set);

// One block of evaluated types against the ancestors of one group.
struct LaneBlock {
  // [code][lane]: the factor of each lane's locus for an ancestor whose
  // allele there has that code (codes of all loci are numbered together).
  const double* table;
  // [ancestor][locus]: the ancestor's offset into table (its code x lanes).
  const int* index;
  // Isolates of each ancestor type.
  const double* count;
  std::size_t ancestors;
  std::size_t loci;
  // Start value of each lane's products (its weight of this group).
  double weight[lanes];
  // The ancestor whose count loses the evaluated isolate, or -1.
  std::ptrdiff_t self[lanes];
  // Lanes whose sums bounded_sums need not form: the caller forms them
  // with checked_sums.
  std::uint32_t skip;
  // Scratch space of the checked products: (loci + 1) x lanes doubles and
  // loci + 1 lane masks.
  double* events;
  std::uint32_t* marks;
};

// The kernels of one instruction set. Each set's table is built from the
// one shared body (island_kernels_body.h).
struct KernelTable {
  std::uint32_t (*bounded_sums)(const LaneBlock& block, logdouble* out);
  void (*checked_sums)(const LaneBlock& block, std::uint32_t which, double* scale,
                       double* exponent, logdouble* out);
  void (*plain_trees)(const double* weight, const double* f0, const double* f1, int L,
                      double* tree);
  void (*shared_code_sums)(const double* const* trees, const std::uint8_t* const* codes,
                           int sets, const double* count, std::size_t n, double* totals);
  void (*sixteen_products)(double w, const int* profile, const double* F0, const double* F1,
                           std::size_t L, const int* other, std::size_t stride, double* p);
};

// The kernels of the instruction set in use.
const KernelTable& active_kernels();

// The sums over the ancestors, for a block whose factors and weights all lie
// in [0, 1], with weights in the renormalisation band and counts that are 0
// or in [1, 1e60] (the fast evaluator's max_plain_count). Lanes whose sum
// this path cannot prove exact are marked in the returned bit mask (bit q
// for lane q) and must be formed again by checked_sums; the others are in
// out.
inline std::uint32_t bounded_sums(const LaneBlock& block, logdouble* out) {
  return active_kernels().bounded_sums(block, out);
}

// The same for any factors and weights, for the lanes of mask `which`:
// every product with logdouble's renormalising steps. scale and exponent
// are scratch space of block.ancestors x lanes doubles each.
inline void checked_sums(const LaneBlock& block, std::uint32_t which, double* scale,
                         double* exponent, logdouble* out) {
  active_kernels().checked_sums(block, which, scale, exponent, out);
}

// sum() of n logdoubles stored as scale[k * stride], exponent[k * stride],
// with exp() skipped where its value is exactly known.
logdouble strided_sum(const double* scale, const double* exponent, std::size_t n,
                      std::size_t stride);

// Evaluated types whose prefix trees are built side by side.
const int tree_lanes = 8;

// The plain prefix trees of tree_lanes evaluated types: leaf k of lane q, at
// tree[k * tree_lanes + q], is weight[q] times, for l = 0 .. L-1 in order,
// f1[l * tree_lanes + q] where bit l of k is set and f0[l * tree_lanes + q]
// where it is clear, each product formed as the one-at-a-time tree forms it.
inline void plain_trees(const double* weight, const double* f0, const double* f1, int L,
                        double* tree) {
  active_kernels().plain_trees(weight, f0, f1, L, tree);
}

// Totals of evaluated profiles whose match codes against the ancestors are
// the same, such as one human under every group's parameters: for each of
// `sets` (1 or 2) blocks of plain prefix trees laid out as plain_trees lays
// them, lane q of set p totals trees[p][codes[p][v] * tree_lanes + q] *
// count[v] over the ancestors v = 0 .. n-1 in order, from 0, rounding each
// product and each addition in turn. totals[p * tree_lanes + q] gets it.
inline void shared_code_sums(const double* const* trees, const std::uint8_t* const* codes,
                             int sets, const double* count, std::size_t n, double* totals) {
  active_kernels().shared_code_sums(trees, codes, sets, count, n, totals);
}

// Plain products over the loci for sixteen ancestors of one evaluated type,
// each lane doing p = p x (match ? F1 : F0) in locus order, without
// renormalising. `other` points at the ancestors' alleles of locus 0; locus
// l lies at other + l * stride.
inline void sixteen_products(double w, const int* profile, const double* F0, const double* F1,
                             std::size_t L, const int* other, std::size_t stride, double* p) {
  active_kernels().sixteen_products(w, profile, F0, F1, L, other, stride, p);
}

}  // namespace kernels

#endif
