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
#ifndef TARNWICK_ISLAND_FAST_H
#define TARNWICK_ISLAND_FAST_H

#include <Rcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "island.h"
#include "island_kernels.h"
#include "logdouble.h"
#include "thread_pool.h"

class FastEvaluator {
 public:
  // With early_rejection false it scores every proposal to the end (for
  // comparison), ignoring the acceptance tests it is given.
  FastEvaluator(Island& model, int threads, bool early_rejection = true);

  // Natural-log likelihood of all source isolates, as known_source_loglik.
  // Given the acceptance test of a proposal, it may settle the test early
  // (see AcceptanceTest); an abandoned evaluation returns NaN and leaves the
  // cache as if it had never started.
  double source_loglik(const ModelParameters& p, AcceptanceTest* test = nullptr);

  // Matrix of likHi6(h, g) for every human h and group g.
  Rcpp::NumericMatrix human_loglik(const ModelParameters& p);

  int threads() const { return pool_.size(); }

  // Row g of the allele pool, as Island::calc_b_row_into forms it; a large
  // row is split by alleles over the threads.
  void pool_row(const PlainMatrix& migration, int g, std::vector<std::vector<double>>& row);

  // Tells the evaluator where the chain stands after the last evaluation:
  // it moved there (accepted, or the first state) or stayed. The chain's
  // state is never evicted from the cache, and bounds the proposals' terms.
  void settled(bool accepted);

 private:
  // One evaluated profile against all ancestors: factors chosen by match
  // (F1) or mismatch (F0) at each locus, the weights of its group's row of
  // migration, and the ancestor whose count loses the evaluated isolate.
  struct Item {
    const double* F0;
    const double* F1;
    const double* weights;
    const int* profile;
    const int* codes;              // allele code per locus, or -1, for the lane kernels
    const std::uint8_t* patterns;  // one code per ancestor, when L <= 8
    int self;                      // global index of the evaluated type, or -1
    bool bounded;                  // every factor in [0, 1]
  };
  // Items are scored in blocks, so that independent sums interleave; the
  // prefix trees take them in sub-blocks.
  static constexpr int block = 16;
  static constexpr int tree_block = kernels::tree_lanes;
  static constexpr std::size_t max_loci_on_stack = 64;
  // One per thread.
  struct Scratch {
    LineVector<double> scale, exponent, tree_scale, tree_exponent, F0, F1;
    LineVector<double> lane_table, lane_scale, lane_exponent, lane_events;
    LineVector<double> bounds;  // of type_bounds: 3 x loci
    LineVector<std::uint32_t> lane_marks;
    LineVector<logdouble> groups;  // [item][ancestor group]: kept terms
    LineVector<LocusFactors> factors;
    // Round and block of types whose factors lane_table holds, if any.
    std::uint64_t table_round = 0;
    std::size_t table_block = 0;
  };
  struct GroupRow {
    std::vector<double> weights;
    double m0, mut1, rec0, rec1;
  };
  // Fills `row` from group g's rows of the parameters.
  void group_row(int g, const ModelParameters& p, GroupRow& row) const;
  void fill_item(Item& item, double* F0, double* F1, const LocusFactors* x,
                 const unsigned char* flagged, double m0) const;
  const unsigned char* human_item(std::size_t h, const GroupRow& row,
                                  const std::vector<std::vector<double>>& pool,
                                  LocusFactors* x, Item& item) const;
  struct Slot {
    std::vector<double> key;
    std::vector<double> terms;
    std::vector<double> factors;  // [type][locus][mismatch, match], when kept
    // The terms times their types' counts, summed, and their magnitudes.
    double weighted = 0.0, weighted_abs = 0.0;
    unsigned long stamp = 0;
    bool valid = false;
  };

  void build_tree(const Item& item, int s, double* scale, double* exponent) const;
  bool plain_tree_ok(const Item& item, int s) const;
  void tree_terms(const Item& item, int s, const double* tree_scale,
                  const double* tree_exponent, Scratch& scratch) const;
  logdouble direct_sum(const Item& item, int s, Scratch& scratch) const;
  bool matches(const Item& item, std::size_t v, std::size_t l) const {
    return patterned_ ? ((item.patterns[v] >> l) & 1u) != 0
                      : item.profile[l] == profile_by_locus_[l * S_ + v];
  }
  void source_item(std::size_t u, const GroupRow& row, Item& item) const;
  void score_block(const Item* items, int count, Scratch& scratch, logdouble* out) const;
  void ancestor_terms(const Item* items, int count, int s, Scratch& scratch,
                      logdouble* term) const;
  template <class Setup, class Done>
  void score_items(int count, Scratch& scratch, double m0, Setup setup, Done done) const;
  logdouble group_share(logdouble term, int s) const;
  logdouble item_total(const logdouble* shares) const;
  void plain_tree_block(const Item* items, int count, int s, Scratch& scratch,
                        double* tree) const;
  bool plain_trees_ok(const Item* items, int count, int s) const;
  void tree_block_terms(const Item* items, int count, int s, Scratch& scratch,
                        logdouble* term) const;
  void checked_tree_terms(const Item* items, int count, int s, Scratch& scratch,
                          logdouble* term) const;
  void lane_terms(const Item* items, int count, int s, Scratch& scratch, logdouble* term) const;
  void fill_lane_table(const Item* items, int count, Scratch& scratch) const;
  template <int Q>
  void easy_tree_sums(const Item* items, const double* tree, int s,
                      double* totals) const;

  void run(std::size_t count, std::size_t work, const std::function<void(std::size_t, int)>& task);
  // As run(), trying progress(n) as the first n tasks are done (see
  // ThreadPool::run_ordered); false when progress stopped the run.
  bool run_ordered(std::size_t count, std::size_t work,
                   const std::function<void(std::size_t, int)>& task,
                   const std::function<bool(std::size_t)>& progress);
  // Fills `key` with everything group g's terms depend on.
  void group_key(int g, const ModelParameters& p, std::vector<double>& key) const;

  Island& model_;
  bool rejects_early_;  // asked to settle acceptance tests early
  int ng_, L_;
  std::size_t S_;
  // The model's digest of the source types, read in place.
  const std::vector<std::size_t>& offset_;   // first type of each group
  const std::vector<int>& group_size_;       // isolates per group
  const std::vector<double>& count_;         // isolates per type
  const std::vector<int>& profile_;          // [type][locus]
  const std::vector<double>& own_freq_;      // [type][locus]: frequency in its own group
  std::vector<int> profile_by_locus_; // [locus][type]
  std::vector<double> max_count_;     // largest type count of each group
  std::vector<double> min_count_;     // smallest type count of each group
  const std::vector<unsigned char>& unique_; // [type][locus]
  bool patterned_;                    // L <= 8: match codes are tabled
  bool laned_;                        // many loci, scored by the lane kernels
  int task_items_ = block;            // evaluated types per task on the workers
  std::size_t codes_ = 0;             // allele codes of all loci together
  std::vector<int> code_base_;        // first code of each locus
  std::vector<int> type_code_;        // [type][locus]: code of its allele
  std::vector<int> lane_index_;       // [type][locus]: code x lanes
  std::vector<int> human_code_;       // [distinct human][locus]: code, or -1
  std::vector<std::uint8_t> match_codes_;  // [distinct profile][type], when L <= 8
  std::vector<int> type_row_;              // row of match_codes_ of each type
  std::vector<int> human_code_row_;        // row of match_codes_ of each distinct human
  std::vector<int> human_profile_;         // [distinct human][locus]
  std::vector<unsigned char> human_novel_; // [distinct human][locus]
  std::vector<int> human_row_;             // representative row of each distinct human
  std::vector<int> human_of_;              // distinct human of each row
  std::vector<Slot> slots_;                // two per group
  std::vector<std::vector<double>> keys_;  // scratch of source_loglik, per group
  std::vector<const Slot*> current_;       // scratch of source_loglik
  std::vector<const Slot*> state_;         // the chain's state, per group
  // The returned total after the first g groups, for the last evaluation
  // and for the chain's state: groups up to the first one that differs from
  // the state need not be added again.
  std::vector<double> prefix_, state_prefix_;
  bool keep_factors_;                      // slots keep their types' factors
  std::vector<double> type_bound_;         // scratch of source_loglik, per type
  // A group with too few blocks of types to keep every thread busy to the
  // end of its round is scored a block and some of the ancestor groups per
  // task: this many tasks per block.
  std::size_t tasks_per_block(int g) const;
  bool fine_ = false;                                 // such groups can be split
  std::vector<std::vector<double>> pending_factors_;  // per group, swapped into its slot
  std::vector<unsigned char> type_unit_;              // per type
  LineVector<logdouble> group_shares_;        // [block][ancestor group][type of the block]
  std::vector<std::atomic<int>> block_done_;  // ancestor groups scored, per block
  std::uint64_t rounds_ = 0;                  // split rounds begun, tagging lane tables
  std::vector<double> suffix_;             // scratch of source_loglik
  GroupRow row_;                           // scratch of both evaluations
  std::vector<GroupRow> group_rows_;       // scratch of human_values_by_code
  // values[human x ng + g]: each distinct human's log-likelihood under
  // group g, as human_loglik returns it.
  void human_values_by_code(const ModelParameters& p, std::vector<double>& values);
  void human_values_by_group(const ModelParameters& p, std::vector<double>& values);
  unsigned long clock_ = 0;
  bool bounds_hold_;                       // the bounds' proof covers this model
  // The types of `groups` under the parameters, in one round: upper bounds
  // of their log-likelihoods into type_bound_ (infinite where no bound is
  // proved); for groups scored in split blocks, also their mismatch factors
  // by locus and then their match factors into pending_factors_, type by
  // type, and whether all of a type's factors lie in [0, 1] into type_unit_.
  void type_bounds(const std::vector<int>& groups, const ModelParameters& p);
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
  BoundsJob bounds_job(int g, const ModelParameters& p);
  std::vector<BoundsJob> jobs_;            // scratch of type_bounds
  std::vector<BoundChunk> bound_chunks_;   // scratch of type_bounds
  std::vector<int> changed_;               // scratch of source_loglik
  struct AlleleChunk {
    std::size_t locus, first, last;
  };
  std::vector<AlleleChunk> allele_chunks_;  // of pool rows, when they are split
  std::vector<double> pool_weights_;         // scratch of pool_row
  std::vector<Scratch> scratch_;
  ThreadPool pool_;
};

#endif
