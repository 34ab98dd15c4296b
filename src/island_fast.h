// The fast exact evaluator of the likelihoods.
//
// It gives the very numbers of the straightforward evaluator (the member
// functions of island_likelihood.cpp), bit for bit, by doing for every
// ancestor the same multiplications in the same order, and saves work where
// that order allows:
//  - a source sequence type's term depends only on its own group's rows of
//    migration, mutation and recombination, so terms are kept per group and
//    recomputed only for groups whose rows changed (compared bitwise);
//  - with few loci, the products for all 2^L match patterns of one
//    evaluated type and ancestor group come from one prefix tree, and each
//    ancestor costs a table lookup; a human's match codes are the same
//    under every group's parameters, so its trees for all groups are
//    summed side by side;
//  - with many loci, a block of evaluated types is scored side by side, one
//    vector lane each (island_kernels.h), each locus costing one table load
//    and one multiplication;
//  - when every factor lies in [0, 1], a product that ends inside the
//    renormalisation band never left it, so the band checks are skipped;
//  - exp() is not called where its value is exactly known;
//  - humans with the same profile are scored once;
//  - independent pieces run on worker threads that never touch R.
//
// Its parts, one class each: the tables (island_fast_tables.h), the scorer
// (island_fast_scorer.h), the rejection bounds (island_fast_bounds.h), the
// cache of group terms (island_fast_cache.h) and the human recordings
// (island_fast_humans.h); this class orchestrates them.
#ifndef TARNWICK_ISLAND_FAST_H
#define TARNWICK_ISLAND_FAST_H

#include <Rcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "island.h"
#include "island_fast_bounds.h"
#include "island_fast_cache.h"
#include "island_fast_humans.h"
#include "island_fast_scorer.h"
#include "island_fast_tables.h"
#include "island_fast_workers.h"
#include "logdouble.h"

class FastEvaluator {
 public:
  // With early_rejection false it scores every proposal to the end (for
  // comparison), ignoring the acceptance tests it is given.
  FastEvaluator(Island& model, int threads, bool early_rejection = true)
      : FastEvaluator(model, WorkerSource{threads, nullptr, 0}, early_rejection) {}
  // The same on lane `lane` of a pool shared with other evaluators, which
  // outlives this one.
  FastEvaluator(Island& model, ThreadPool& shared, int lane, bool early_rejection = true)
      : FastEvaluator(model, WorkerSource{1, &shared, lane}, early_rejection) {}
  FastEvaluator(Island& model, const WorkerSource& workers, bool early_rejection);

  // Natural-log likelihood of all source isolates, as known_source_loglik.
  // Given the acceptance test of a proposal, it may settle the test early
  // (see AcceptanceTest); an abandoned evaluation returns NaN and leaves the
  // cache as if it had never started.
  double source_loglik(const ModelParameters& p, AcceptanceTest* test = nullptr);

  // Matrix of likHi6(h, g) for every human h and group g.
  Rcpp::NumericMatrix human_loglik(const ModelParameters& p) {
    form_row();
    return humans_.human_loglik(p, workers_, scratch_);
  }
  // The same, off R's thread: the numbers of each distinct human profile,
  // made into the matrix later by human_matrix().
  std::vector<double> distinct_human_loglik(const ModelParameters& p) {
    form_row();
    return humans_.distinct_loglik(p, workers_, scratch_);
  }
  Rcpp::NumericMatrix human_matrix(const std::vector<double>& values) const {
    return humans_.as_matrix(values);
  }

  int threads() const { return workers_.size(); }

  // Row g of the allele pool, as pool_row_of forms it; a large row is split
  // by alleles over the threads. A large row may be formed only by the
  // next call that reads rows (source_loglik or the humans'), in the round
  // of the proposal's bounds; until then the row's per-locus vectors must
  // stay where they are (the row itself may be swapped).
  void pool_row(const PlainMatrix& migration, int g, std::vector<std::vector<double>>& row);

  // Tells the evaluator where the chain stands after the last evaluation:
  // it moved there (accepted, or the first state) or stayed. The chain's
  // state is never evicted from the cache, and bounds the proposals' terms.
  void settled(bool accepted) { cache_.settled(accepted); }

 private:
  // One group scored again, into `slot`, by `tasks` tasks of `per_block`
  // per block of the group's types.
  struct GroupJob {
    int g;
    std::size_t first, n, tb, blocks, per_block;
    Slot* slot;
    const GroupRow* row;
    const std::vector<std::vector<double>>* pool;
    std::vector<double>* stored;  // the types' factors
    std::uint64_t round;
  };
  // The bound of every group from the cache or from type bounds; true when
  // it already proves rejection.
  bool bound_all(const ModelParameters& p, AcceptanceTest& test, RejectionBound& bound);
  // Scores group g again; false when the test was settled on the way.
  bool score_group(int g, const ModelParameters& p, AcceptanceTest* test,
                   RejectionBound& bound);
  // Runs the job's tasks under the test, trying it as more leading blocks
  // are done; false when it proved rejection.
  bool run_under_test(const GroupJob& job, const std::function<void(std::size_t, int)>& task,
                      AcceptanceTest& test, RejectionBound& bound);
  // Block k's items, with the factors the bounds formed; returns how many.
  int stored_items(const GroupJob& job, std::size_t k, Item* items) const;
  // A task of a split group: one block against some of the ancestor groups;
  // the task that completes a block sums its items' shares.
  void split_task(const GroupJob& job, std::size_t t, int thread);
  // A task of a whole group: one block against all ancestor groups.
  void whole_task(const GroupJob& job, std::size_t k, int thread);
  // The same with the factors that the bounds formed.
  void stored_task(const GroupJob& job, std::size_t k, int thread);
  // A group with too few blocks of types to keep every thread busy to the
  // end of its round is scored a block and some of the ancestor groups per
  // task: this many tasks per block.
  std::size_t tasks_per_block(int g) const;
  // What both constructors do once the workers are in place.
  void prepare();
  // Forms the row that pool_row left to be formed, if any.
  void form_row();

  Island& model_;
  bool rejects_early_;  // asked to settle acceptance tests early
  FastTables tables_;
  const SourceTypes& types_;
  int ng_, L_;
  std::size_t S_;
  FastScorer scorer_;
  RejectionBounds bounds_;
  SlotCache cache_;
  Workers workers_;
  HumanRecordings humans_;
  bool fine_ = false;                         // groups can be split
  std::vector<unsigned char> factored_;       // per group: the bounds form its factors
  LineVector<logdouble> group_shares_;        // [block][ancestor group][type of the block]
  std::vector<std::atomic<int>> block_done_;  // ancestor groups scored, per block
  std::uint64_t rounds_ = 0;                  // split rounds begun, tagging lane tables
  std::vector<int> changed_;                  // scratch of bound_all
  std::vector<double> group_pending_;         // per group not current: its bounds' sums
  std::vector<double> suffix_;                // scratch of run_under_test
  double weighted_ = 0.0, weighted_abs_ = 0.0;  // of the group run_under_test scored
  GroupRow row_;                              // scratch of score_group
  struct AlleleChunk {
    std::size_t locus, first, last;
  };
  std::vector<AlleleChunk> allele_chunks_;  // of pool rows, when they are split
  std::vector<std::vector<double>> freq_by_allele_;  // then, for the bounds' pool values
  std::vector<double> pool_weights_;        // of the row being formed
  int unformed_ = -1;                       // the group of a row left to be formed
  std::vector<double*> unformed_loci_;      // that row's storage, per locus
  std::function<void(std::size_t, int)> row_task_;  // forms one chunk of it
  std::size_t row_work_ = 0;                // of forming a row, as Workers counts it
  std::vector<Scratch> scratch_;            // one per thread
};

#endif
