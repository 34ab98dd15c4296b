// The fast evaluator's rejection bounds: upper bounds of the source
// log-likelihood of a proposal from the terms scored so far and bounds of
// the others, so that a proposal proved rejected stops being scored. The
// proof holds for models up to the sizes in island_fast_bounds.cpp.
#ifndef TARNWICK_ISLAND_FAST_BOUNDS_H
#define TARNWICK_ISLAND_FAST_BOUNDS_H

#include <cstddef>
#include <functional>
#include <vector>

#include "island.h"
#include "island_fast_cache.h"
#include "island_fast_scorer.h"
#include "island_fast_tables.h"
#include "island_fast_workers.h"

// An upper bound of the source log-likelihood that source_loglik returns.
//
// The returned total is the in-order floating-point sum of the n terms
// x = (log-likelihood of a type) x (its count); it differs from their exact
// sum by at most gamma_n sum |x|, gamma_n = n u / (1 - n u) < 1e-10 here. A
// term not scored yet is at most y = (its type's bound) x (its count), and
// then x + gamma_n |x| <= y + gamma_n |y| whatever the signs. So the total
// is at most the exact sum of the scored terms and the others' bounds plus
// sum_slack times the sum of their magnitudes; three times sum_slack also
// covers the rounding of forming these sums here, in whatever grouping
// (each group's terms are summed once, when it is scored). The chain's
// ratio term + (total - loglik) is monotone in total under round-to-nearest, so
// the ratio formed from the bound bounds the proposal's ratio. A NaN ratio
// rejects after one uniform just as a ratio below 0 does, so drawing that
// uniform early is right either way.
struct RejectionBound {
  double known = 0.0, known_abs = 0.0;      // terms scored (or cached)
  double pending = 0.0, pending_abs = 0.0;  // bounds of groups not begun
  double rest = 0.0, rest_abs = 0.0;        // bounds of the group's unscored types

  void add_known(double x) {
    known += x;
    known_abs += std::fabs(x);
  }

  // Draws the uniform from the test's source once the ratio is proved below
  // 0; true when u then proves rejection. exp() may err by an ulp, so u must
  // clear exp of the bound with a margin before the rejection counts as
  // proved.
  bool settle(AcceptanceTest& test) const;
};

// A pool row formed by the tasks of the bounds' round, beside the bounds:
// the types of its group take their pool values from the frequencies
// (pool_value on freq_by_allele's table), which gives the bits the row will
// hold, so that the round need not wait for the row.
struct RowInRound {
  int g = -1;  // the row's group; -1: no row in the round
  const std::vector<std::vector<double>>* by_allele = nullptr;  // freq_by_allele's
  const double* weights = nullptr;  // the row's migration weights
  std::size_t tasks = 0;            // the row's pieces
  std::size_t work = 0;             // in factor multiplications
  const std::function<void(std::size_t, int)>* task = nullptr;
};

class RejectionBounds {
 public:
  explicit RejectionBounds(const FastTables& tables);

  // The bounds' proof covers this model.
  bool hold() const { return hold_; }
  // Slots keep their types' factors, which bound the proposals' ratios.
  bool keep_factors() const { return keep_factors_; }
  // Makes room for the factors that type_bounds forms.
  void keep_pending_factors();

  // The types of `groups` under the parameters, in one round: upper bounds
  // of their log-likelihoods (infinite where no bound is proved); for groups
  // marked in `factored`, also their mismatch factors by locus and then their
  // match factors into pending_factors(g), type by type, and whether all of
  // a type's factors lie in [0, 1] into unit(u). The round also forms `row`.
  void type_bounds(const std::vector<int>& groups, const ModelParameters& p,
                   const std::vector<const Slot*>& state,
                   const std::vector<unsigned char>& factored, const RowInRound& row,
                   Workers& workers, std::vector<Scratch>& scratch);
  double bound(std::size_t u) const { return type_bound_[u]; }
  // Blocks of this many types, from each group's first, are scored
  // together; type_bounds sums their bounds block by block.
  void set_block(std::size_t items) { block_ = items < 1 ? 1 : items; }
  // Of the block whose first type is u: the sum of its types' bounds times
  // their counts, and the sum of their magnitudes, in type order.
  double block_sum(std::size_t u) const { return block_bound_[2 * u]; }
  double block_sum_abs(std::size_t u) const { return block_bound_[2 * u + 1]; }
  std::vector<double>& pending_factors(int g) { return pending_factors_[g]; }
  bool unit(std::size_t u) const { return type_unit_[u] != 0; }

 private:
  struct BoundsJob {
    int g;
    double m0, mut1, rec0, rec1;
    bool bounded;         // the row allows the bound from the largest factors
    bool provable;        // some bound is proved
    const Slot* old;      // the chain's state of the group, when it bounds the ratio
    double weight_ratio;  // largest ratio of new to old weight
    double* factors;      // where the types' factors go, or null
  };
  struct BoundChunk {
    std::size_t job, first, last;
  };
  BoundsJob bounds_job(int g, const ModelParameters& p, const std::vector<const Slot*>& state,
                       bool factored);
  // The block sums of types u0 .. u1 - 1, blocks from u0.
  void sum_blocks(std::size_t u0, std::size_t u1);
  // The round's task order: each group's chunks and the row's pieces spread
  // evenly over it (indices of chunks, then of the pieces after them).
  void interleave(std::size_t row_tasks);

  const SourceTypes& types_;
  int ng_, L_;
  std::size_t S_;
  bool hold_, keep_factors_;
  std::vector<double> type_bound_;                    // per type
  std::size_t block_ = 1;
  std::vector<double> block_bound_;                   // at each block's first type
  std::vector<std::vector<double>> pending_factors_;  // per group, swapped into its slot
  std::vector<unsigned char> type_unit_;              // per type
  std::vector<BoundsJob> jobs_;
  std::vector<BoundChunk> bound_chunks_;
  struct Stream {
    std::size_t first, count, taken;
  };
  std::vector<Stream> streams_;
  std::vector<std::size_t> task_order_;
};

#endif
