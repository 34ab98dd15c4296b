// The fast evaluator's scorer: the likelihood of evaluated profiles (source
// types, humans) against all ancestors, by prefix trees (few loci), lanes
// (many loci, island_kernels.h) or direct sums, as const functions over the
// tables and a per-thread scratch. Every path does for every ancestor the
// multiplications of the straightforward evaluator, in its order, so the
// results agree bit for bit.
#ifndef TARNWICK_ISLAND_FAST_SCORER_H
#define TARNWICK_ISLAND_FAST_SCORER_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "island.h"
#include "island_fast_tables.h"
#include "island_kernels.h"
#include "logdouble.h"
#include "thread_pool.h"

inline bool in_unit_interval(double f) { return f >= 0.0 && f <= 1.0; }

// One evaluated profile against all ancestors: factors chosen by match (F1)
// or mismatch (F0) at each locus, the weights of its group's row of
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

// One per thread.
struct Scratch {
  LineVector<double> scale, exponent, tree_scale, tree_exponent, F0, F1;
  LineVector<double> lane_table, lane_scale, lane_exponent, lane_events;
  LineVector<double> bounds;  // of the rejection bounds: 3 x loci
  LineVector<std::uint32_t> lane_marks;
  LineVector<logdouble> groups;  // [item][ancestor group]: kept terms
  LineVector<LocusFactors> factors;
  // Round and block of types whose factors lane_table holds, if any.
  std::uint64_t table_round = 0;
  std::size_t table_block = 0;
};

// Group g's rows of the parameters.
struct GroupRow {
  std::vector<double> weights;
  double m0, mut1, rec0, rec1;
  void fill(int g, int ng, const ModelParameters& p);
};

class FastScorer {
 public:
  // Items are scored in blocks, so that independent sums interleave; the
  // prefix trees take them in sub-blocks.
  static constexpr int block = 16;
  static constexpr int tree_block = kernels::tree_lanes;
  static constexpr std::size_t max_loci_on_stack = 64;

  explicit FastScorer(const FastTables& tables);

  // A thread's scratch, sized for the tables.
  Scratch make_scratch() const;
  // Evaluated types per task on the workers.
  int task_items() const { return task_items_; }

  void source_item(std::size_t u, const GroupRow& row, Item& item) const;
  const unsigned char* human_item(std::size_t h, const GroupRow& row,
                                  const std::vector<std::vector<double>>& pool,
                                  LocusFactors* x, Item& item) const;
  void fill_item(Item& item, double* F0, double* F1, const LocusFactors* x,
                 const unsigned char* flagged, double m0) const;
  // Scores `count` evaluated profiles as one block. setup(q, item, factors)
  // fills profile q's locus factors and its item, and returns its flags of
  // alleles scored by the mutation probability alone; done(q, item, term)
  // is given its natural-log likelihood.
  template <class Setup, class Done>
  void score_items(int count, Scratch& scratch, double m0, Setup setup, Done done) const;
  void score_block(const Item* items, int count, Scratch& scratch, logdouble* out) const;
  void ancestor_terms(const Item* items, int count, int s, Scratch& scratch,
                      logdouble* term) const;
  void fill_lane_table(const Item* items, int count, Scratch& scratch) const;
  logdouble group_share(logdouble term, int s) const;
  logdouble item_total(const logdouble* shares) const;
  logdouble direct_sum(const Item& item, int s, Scratch& scratch) const;
  bool plain_trees_ok(const Item* items, int count, int s) const;
  void plain_tree_block(const Item* items, int count, int s, Scratch& scratch,
                        double* tree) const;
  void checked_tree_terms(const Item* items, int count, int s, Scratch& scratch,
                          logdouble* term) const;

 private:
  void build_tree(const Item& item, int s, double* scale, double* exponent) const;
  bool plain_tree_ok(const Item& item, int s) const;
  void tree_terms(const Item& item, int s, const double* tree_scale,
                  const double* tree_exponent, Scratch& scratch) const;
  bool matches(const Item& item, std::size_t v, std::size_t l) const {
    return patterned_ ? ((item.patterns[v] >> l) & 1u) != 0
                      : item.profile[l] == profile_by_locus_[l * S_ + v];
  }
  void tree_block_terms(const Item* items, int count, int s, Scratch& scratch,
                        logdouble* term) const;
  void lane_terms(const Item* items, int count, int s, Scratch& scratch, logdouble* term) const;
  template <int Q>
  void easy_tree_sums(const Item* items, const double* tree, int s, double* totals) const;

  const SourceTypes& types_;
  int ng_, L_;
  std::size_t S_;
  const std::vector<int>& profile_by_locus_;
  bool patterned_, laned_;
  const std::vector<std::uint8_t>& match_codes_;
  const std::vector<int>& type_row_;
  const std::vector<int>& human_code_row_;
  std::size_t codes_;
  const std::vector<int>& code_base_;
  const std::vector<int>& type_code_;
  const std::vector<int>& lane_index_;
  const std::vector<int>& human_code_;
  const std::vector<int>& human_profile_;
  const std::vector<unsigned char>& human_novel_;
  int task_items_;
};

template <class Setup, class Done>
void FastScorer::score_items(int count, Scratch& scratch, double m0, Setup setup,
                             Done done) const {
  const std::size_t L = L_;
  Item items[block];
  LocusFactors x[max_loci_on_stack];
  LocusFactors* factors = L <= max_loci_on_stack ? x : scratch.factors.data();
  for (int q = 0; q < count; ++q) {
    const unsigned char* flagged = setup(q, items[q], factors);
    fill_item(items[q], &scratch.F0[q * L], &scratch.F1[q * L], factors, flagged, m0);
  }
  logdouble out[block];
  score_block(items, count, scratch, out);
  for (int q = 0; q < count; ++q) done(q, items[q], out[q].exponent + std::log(out[q].scale));
}

#endif
