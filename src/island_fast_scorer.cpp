#include "island_fast_scorer.h"

#include <algorithm>
#include <cmath>

namespace {

// sum() of the scores of one ancestor group.
logdouble fast_sum(const double* scale, const double* exponent, std::size_t n) {
  return kernels::strided_sum(scale, exponent, n, 1);
}

// Counts up to this bound keep a plain score inside the band times its
// count far from overflow, so that the plain paths stay exact.
const double max_plain_count = 1e60;
// A plain prefix tree whose smallest product without a zero factor stays
// above this never renormalised (with margin over band_low).
const double plain_tree_floor = 1e-60;

}  // namespace

void GroupRow::fill(int g, int ng, const ModelParameters& p) {
  weights.resize(ng);
  for (int s = 0; s < ng; ++s) weights[s] = p.migration(g, s);
  m0 = p.mutation(g, 0);
  mut1 = p.mutation(g, 1);
  rec0 = p.recombination(g, 0);
  rec1 = p.recombination(g, 1);
}

FastScorer::FastScorer(const FastTables& t)
    : types_(t.types),
      ng_(t.types.ng),
      L_(t.types.L),
      S_(t.types.S),
      profile_by_locus_(t.by_locus.profile),
      patterned_(t.match.used),
      laned_(t.lanes.used),
      match_codes_(t.match.codes),
      type_row_(t.match.type_row),
      human_code_row_(t.match.human_row),
      codes_(t.lanes.codes),
      code_base_(t.lanes.base),
      type_code_(t.lanes.type_code),
      lane_index_(t.lanes.lane_index),
      human_code_(t.lanes.human_code),
      human_profile_(t.humans.profile),
      human_novel_(t.humans.novel),
      // The prefix trees take tree_block types at a time, and tasks of that
      // size spread a group's types more evenly over many threads.
      task_items_(t.match.used ? tree_block : block) {}

Scratch FastScorer::make_scratch() const {
  const std::size_t L = L_;
  std::size_t largest = 0;
  for (int g = 0; g < ng_; ++g) largest = std::max(largest, types_.offset[g + 1] - types_.offset[g]);
  Scratch s;
  s.scale.assign(largest, 0.0);
  s.exponent.assign(largest, 0.0);
  if (patterned_) {
    s.tree_scale.assign(2 * tree_block * (std::size_t(1) << L_), 0.0);
    s.tree_exponent.assign(tree_block * (std::size_t(1) << L_), 0.0);
  }
  if (laned_) {
    s.lane_table.assign(codes_ * kernels::lanes, 0.0);
    s.lane_scale.assign(largest * kernels::lanes, 0.0);
    s.lane_exponent.assign(largest * kernels::lanes, 0.0);
    s.lane_events.assign((L + 1) * kernels::lanes, 0.0);
    s.lane_marks.assign(L + 1, 0);
  }
  s.groups.assign(block * static_cast<std::size_t>(ng_), logdouble());
  // The items' factors, then the prefix trees' factors by locus and lane.
  s.F0.assign(block * L + kernels::tree_lanes * L, 0.0);
  s.F1.assign(block * L + kernels::tree_lanes * L, 0.0);
  s.factors.assign(L, LocusFactors{0.0, 0.0});
  s.bounds.assign(3 * L, 0.0);
  return s;
}

// The products over the loci, in locus order, for all 2^L match patterns:
// node k of level l holds the product for the first l loci matched as the
// bits of k say, formed with the renormalising arithmetic of logdouble.
void FastScorer::build_tree(const Item& item, int s, double* ts, double* te) const {
  const logdouble root = logdouble::from(item.weights[s]);
  ts[0] = root.scale;
  te[0] = root.exponent;
  for (int l = 0; l < L_; ++l) {
    const std::size_t width = std::size_t(1) << l;
    for (std::size_t k = width; k-- > 0;) {
      logdouble matched(ts[k], te[k]);
      logdouble mismatched(ts[k], te[k]);
      matched.multiply(item.F1[l]);
      mismatched.multiply(item.F0[l]);
      ts[k | width] = matched.scale;
      te[k | width] = matched.exponent;
      ts[k] = mismatched.scale;
      te[k] = mismatched.exponent;
    }
  }
}

// Whether the tree can be built in plain arithmetic with the same result:
// with factors in [0, 1] no node exceeds its parent, so if every product
// without a zero factor stays above band_low nothing was ever renormalised, and
// a leaf with a zero factor is zero in both forms (its exponent is -inf
// there and it adds nothing to a sum).
bool FastScorer::plain_tree_ok(const Item& item, int s) const {
  const double w = item.weights[s];
  if (!item.bounded || !(w >= band_low && w <= 1.0)) return false;
  double floor = w;
  for (int l = 0; l < L_; ++l) {
    const double f0 = item.F0[l], f1 = item.F1[l];
    const double smallest = f0 == 0.0 ? f1 : f1 == 0.0 ? f0 : std::min(f0, f1);
    if (smallest > 0.0) floor *= smallest;
  }
  return floor >= plain_tree_floor;
}

// Each ancestor's score from its leaf: times its count (less the evaluated
// isolate itself), as the straightforward evaluator forms it.
void FastScorer::tree_terms(const Item& item, int s, const double* ts, const double* te,
                               Scratch& scratch) const {
  const std::size_t first = types_.offset[s];
  const std::size_t n = types_.offset[s + 1] - first;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t v = first + j;
    const std::uint8_t code = item.patterns[v];
    logdouble t(ts[code], te[code]);
    double c = types_.count[v];
    if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
    t.multiply(c);
    scratch.scale[j] = t.scale;
    scratch.exponent[j] = t.exponent;
  }
}

// With plain leaves and counts far below band_high, every score has exponent 0 or
// is zero, so sum() reduces to adding the scores in order; Q items at once
// keep Q independent additions in flight. Leaf k of item q is at
// tree[k x tree_lanes + q].
template <int Q>
void FastScorer::easy_tree_sums(const Item* items, const double* tree, int s,
                                   double* totals) const {
  const std::size_t first = types_.offset[s];
  const std::size_t last = types_.offset[s + 1];
  double t[Q];
  std::size_t self[Q];
  const std::uint8_t* rows[Q];
  for (int q = 0; q < Q; ++q) {
    t[q] = 0.0;
    self[q] = static_cast<std::size_t>(items[q].self);
    rows[q] = items[q].patterns;
  }
  const double* count = types_.count.data();
  // The evaluated types, whose count loses the evaluated isolate, split the
  // ancestors into stretches that need no test.
  std::size_t v = first;
  while (v < last) {
    std::size_t stop = last;
    for (int q = 0; q < Q; ++q) {
      if (self[q] >= v && self[q] < stop) stop = self[q];
    }
    for (; v < stop; ++v) {
      const double c = count[v];
      // Unrolled, so that the Q sums stay in registers.
#pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) t[q] += tree[rows[q][v] * kernels::tree_lanes + q] * c;
    }
    if (stop < last) {
      const double c = count[stop];
      for (int q = 0; q < Q; ++q) {
        const double ce = stop == self[q] ? c - std::min(1.0, c) : c;
        t[q] += tree[rows[q][stop] * kernels::tree_lanes + q] * ce;
      }
      v = stop + 1;
    }
  }
  for (int q = 0; q < Q; ++q) totals[q] = t[q];
}

// The sum over group s's ancestors. When every factor is in [0, 1] and the
// weight inside the band, products are formed sixteen at a time in plain
// arithmetic: no step can raise the scale, so a product that ends inside
// the band never left it and renormalisation never fired; one that ends
// below is formed again with logdouble's steps. When every score came out a
// plain number (or zero, for the evaluated isolate's emptied type), sum()
// reduces to adding them in order.
logdouble FastScorer::direct_sum(const Item& item, int s, Scratch& scratch) const {
  const std::size_t first = types_.offset[s];
  const std::size_t n = types_.offset[s + 1] - first;
  const std::size_t L = L_;
  const double w = item.weights[s];
  const bool bounded = item.bounded && w >= band_low && w <= 1.0 && types_.max_count[s] <= max_plain_count;
  const std::size_t lanes = 16;
  double* scale = scratch.scale.data();
  double* exponent = scratch.exponent.data();
  double total = 0.0;
  bool plain = bounded;
  for (std::size_t j0 = 0; j0 < n; j0 += lanes) {
    const std::size_t m = std::min(lanes, n - j0);
    double p[lanes];
    const bool wide = bounded && m == lanes && !patterned_;
    if (wide) {
      kernels::sixteen_products(w, item.profile, item.F0, item.F1, L, &profile_by_locus_[first + j0],
                       S_, p);
    }
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t v = first + j0 + k;
      logdouble t;
      if (wide && p[k] >= band_low) {
        t = logdouble(p[k], 0.0);
      } else {
        t = logdouble::from(w);
        for (std::size_t l = 0; l < L; ++l) t.multiply(matches(item, v, l) ? item.F1[l] : item.F0[l]);
        if (t.exponent != 0.0) plain = false;
      }
      double c = types_.count[v];
      if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
      total += t.scale * c;
      t.multiply(c);
      scale[j0 + k] = t.scale;
      exponent[j0 + k] = t.exponent;
    }
  }
  if (!plain) return fast_sum(scale, exponent, n);
  return plain_total(total);
}

// The plain prefix trees of a sub-block of at most tree_block items, side by
// side into `tree`: leaf k of item q at k x tree_lanes + q. Unused lanes
// take weight and factors 1.
void FastScorer::plain_tree_block(const Item* items, int count, int s, Scratch& scratch,
                                     double* tree) const {
  const int Q = kernels::tree_lanes;
  double weight[kernels::tree_lanes];
  double* f0 = scratch.F0.data() + block * static_cast<std::size_t>(L_);
  double* f1 = scratch.F1.data() + block * static_cast<std::size_t>(L_);
  for (int q = 0; q < Q; ++q) {
    weight[q] = q < count ? items[q].weights[s] : 1.0;
    for (int l = 0; l < L_; ++l) {
      f0[l * Q + q] = q < count ? items[q].F0[l] : 1.0;
      f1[l * Q + q] = q < count ? items[q].F1[l] : 1.0;
    }
  }
  kernels::plain_trees(weight, f0, f1, L_, tree);
}

bool FastScorer::plain_trees_ok(const Item* items, int count, int s) const {
  bool plain = types_.max_count[s] <= max_plain_count;
  for (int q = 0; q < count && plain; ++q) plain = plain_tree_ok(items[q], s);
  return plain;
}

// Group s's sums of one sub-block of at most tree_block items, from the
// prefix trees of their match patterns.
void FastScorer::tree_block_terms(const Item* items, int count, int s, Scratch& scratch,
                                     logdouble* term) const {
  if (plain_trees_ok(items, count, s)) {
    plain_tree_block(items, count, s, scratch, scratch.tree_scale.data());
    const double* leaf = scratch.tree_scale.data();
    double totals[tree_block];
    switch (count) {
      case 8: easy_tree_sums<8>(items, leaf, s, totals); break;
      case 7: easy_tree_sums<7>(items, leaf, s, totals); break;
      case 6: easy_tree_sums<6>(items, leaf, s, totals); break;
      case 5: easy_tree_sums<5>(items, leaf, s, totals); break;
      case 4: easy_tree_sums<4>(items, leaf, s, totals); break;
      case 3: easy_tree_sums<3>(items, leaf, s, totals); break;
      case 2: easy_tree_sums<2>(items, leaf, s, totals); break;
      default: easy_tree_sums<1>(items, leaf, s, totals); break;
    }
    for (int q = 0; q < count; ++q) term[q] = plain_total(totals[q]);
  } else {
    checked_tree_terms(items, count, s, scratch, term);
  }
}

// The same from trees formed with every renormalising step, for items whose
// trees may leave the band.
void FastScorer::checked_tree_terms(const Item* items, int count, int s, Scratch& scratch,
                                       logdouble* term) const {
  const std::size_t leaves = std::size_t(1) << L_;
  const std::size_t n = types_.offset[s + 1] - types_.offset[s];
  for (int q = 0; q < count; ++q) {
    double* ts = &scratch.tree_scale[q * leaves];
    double* te = &scratch.tree_exponent[q * leaves];
    build_tree(items[q], s, ts, te);
    tree_terms(items[q], s, ts, te, scratch);
    term[q] = fast_sum(scratch.scale.data(), scratch.exponent.data(), n);
  }
}

// The lane kernels' factor table of a block: lane q's factor for an
// ancestor whose allele has code a is its match factor where a is its own
// allele's code and its mismatch factor elsewhere. Unused lanes multiply by
// 1, which keeps them inside the band and off the slow paths.
void FastScorer::fill_lane_table(const Item* items, int count, Scratch& scratch) const {
  const int Q = kernels::lanes;
  double* table = scratch.lane_table.data();
  for (int l = 0; l < L_; ++l) {
    for (int a = code_base_[l]; a < code_base_[l + 1]; ++a) {
      double* row = table + static_cast<std::size_t>(a) * Q;
      for (int q = 0; q < count; ++q) row[q] = items[q].F0[l];
      for (int q = count; q < Q; ++q) row[q] = 1.0;
    }
    for (int q = 0; q < count; ++q) {
      const int a = items[q].codes[l];
      if (a >= 0) table[static_cast<std::size_t>(a) * Q + q] = items[q].F1[l];
    }
  }
}

// Group s's sums of a block, one lane per item. The plain kernel needs
// factors and weights in [0, 1] with weights inside the band, and counts of
// 0 or in [1, max_plain_count], so that a plain score inside the band never left it
// and stays inside when multiplied by its count; lanes it cannot finish
// exactly, and blocks outside its conditions, take the checked kernel.
void FastScorer::lane_terms(const Item* items, int count, int s, Scratch& scratch,
                               logdouble* term) const {
  const std::size_t first = types_.offset[s];
  const std::size_t n = types_.offset[s + 1] - first;
  kernels::LaneBlock lanes;
  lanes.table = scratch.lane_table.data();
  lanes.index = lane_index_.data() + first * L_;
  lanes.count = types_.count.data() + first;
  lanes.ancestors = n;
  lanes.loci = L_;
  lanes.events = scratch.lane_events.data();
  lanes.marks = scratch.lane_marks.data();
  bool bounded = types_.max_count[s] <= max_plain_count && types_.min_count[s] >= 1.0;
  lanes.skip = 0;
  for (int q = 0; q < kernels::lanes; ++q) {
    lanes.weight[q] = 1.0;
    lanes.self[q] = -1;
    if (q >= count) continue;
    const double w = items[q].weights[s];
    lanes.weight[q] = w;
    bounded = bounded && items[q].bounded && w >= band_low && w <= 1.0;
    const std::ptrdiff_t self = items[q].self - static_cast<std::ptrdiff_t>(first);
    if (items[q].self >= 0 && self >= 0 && self < static_cast<std::ptrdiff_t>(n)) {
      lanes.self[q] = self;
    }
    // Rounding is monotone, so no plain product exceeds the one formed in
    // the same order from the larger factor of every locus. Below the band,
    // the lane has no plain score at all, and the plain kernel could not
    // finish it.
    if (bounded) {
      double largest = w;
      for (int l = 0; l < L_; ++l) largest *= std::max(items[q].F0[l], items[q].F1[l]);
      if (largest < band_low) lanes.skip |= std::uint32_t(1) << q;
    }
  }
  const std::uint32_t used = (std::uint32_t(1) << count) - 1;
  logdouble out[kernels::lanes];
  std::uint32_t redo = used;
  if (bounded && lanes.skip != used) redo = (kernels::bounded_sums(lanes, out) | lanes.skip) & used;
  if (redo) {
    logdouble checked[kernels::lanes];
    kernels::checked_sums(lanes, redo, scratch.lane_scale.data(), scratch.lane_exponent.data(),
                          checked);
    for (int q = 0; q < count; ++q) {
      if ((redo >> q) & 1u) out[q] = checked[q];
    }
  }
  for (int q = 0; q < count; ++q) term[q] = out[q];
}

// Ancestor group s's sums for a block of items (its lane table filled, on
// the lane path).
void FastScorer::ancestor_terms(const Item* items, int count, int s, Scratch& scratch,
                                   logdouble* term) const {
  const std::size_t leaves = std::size_t(1) << (patterned_ ? L_ : 0);
  const std::size_t L = L_;
  const std::size_t n = types_.offset[s + 1] - types_.offset[s];
  if (laned_) {
    lane_terms(items, count, s, scratch, term);
  } else if (patterned_ && n * L > 2 * leaves) {
    for (int q0 = 0; q0 < count; q0 += tree_block) {
      tree_block_terms(items + q0, std::min(tree_block, count - q0), s, scratch, term + q0);
    }
  } else {
    for (int q = 0; q < count; ++q) term[q] = direct_sum(items[q], s, scratch);
  }
}

void FastScorer::score_block(const Item* items, int count, Scratch& scratch,
                                logdouble* out) const {
  const std::size_t ng = static_cast<std::size_t>(ng_);
  if (laned_) fill_lane_table(items, count, scratch);
  scratch.table_round = 0;
  for (int s = 0; s < ng_; ++s) {
    logdouble term[block];
    ancestor_terms(items, count, s, scratch, term);
    for (int q = 0; q < count; ++q) scratch.groups[q * ng + s] = group_share(term[q], s);
  }
  for (int q = 0; q < count; ++q) out[q] = item_total(&scratch.groups[q * ng]);
}

// Ancestor group s's sum for an item, as a share of the group's isolates.
logdouble FastScorer::group_share(logdouble term, int s) const {
  if (types_.group_size[s] > 0) term.divide(types_.group_size[s]);
  return term;
}

// An item's likelihood: the sum of its shares over the ancestor groups, in
// group order.
logdouble FastScorer::item_total(const logdouble* shares) const {
  return sum(shares, static_cast<std::size_t>(ng_));
}

// Factors of one evaluated profile under group g's row: `flagged` loci
// (unique or novel alleles) take the mutation probability whatever the
// ancestor.
void FastScorer::fill_item(Item& item, double* F0, double* F1, const LocusFactors* x,
                              const unsigned char* flagged, double m0) const {
  bool bounded = in_unit_interval(m0);
  for (int l = 0; l < L_; ++l) {
    const LocusFactors f = locus_factors(flagged[l] != 0, m0, [&] { return x[l]; });
    F1[l] = f.match;
    F0[l] = f.mismatch;
    bounded = bounded && in_unit_interval(F1[l]) && in_unit_interval(F0[l]);
  }
  item.F0 = F0;
  item.F1 = F1;
  item.bounded = bounded;
}

// Scores `count` evaluated profiles as one block. setup(q, item, factors)
// fills profile q's locus factors and its item, and returns its flags of

// Source type u as an evaluated profile under its group's row, all but its
// factors.
void FastScorer::source_item(std::size_t u, const GroupRow& row, Item& item) const {
  const std::size_t L = L_;
  item.weights = row.weights.data();
  item.profile = &types_.profile[u * L];
  item.patterns = patterned_ ? &match_codes_[static_cast<std::size_t>(type_row_[u]) * S_] : nullptr;
  item.codes = laned_ ? &type_code_[u * L] : nullptr;
  item.self = static_cast<int>(u);
}

// Human h as an evaluated profile under one group's row and allele pool:
// fills its locus factors x and the item, and returns its flags of alleles
// scored by the mutation probability alone.
const unsigned char* FastScorer::human_item(std::size_t h, const GroupRow& row,
                                               const std::vector<std::vector<double>>& pool,
                                               LocusFactors* x, Item& item) const {
  const std::size_t L = L_;
  for (std::size_t l = 0; l < L; ++l) {
    x[l] = human_locus_factors(row.mut1, row.rec0, row.rec1, pool[l][human_profile_[h * L + l]]);
  }
  item.weights = row.weights.data();
  item.profile = &human_profile_[h * L];
  item.patterns =
      patterned_ ? &match_codes_[static_cast<std::size_t>(human_code_row_[h]) * S_] : nullptr;
  item.codes = laned_ ? &human_code_[h * L] : nullptr;
  item.self = -1;
  return &human_novel_[h * L];
}

// With few loci, a human's match codes against the ancestors are the same
// under every group's parameters. So the prefix trees of a human's groups
// are built side by side, one lane per group, and each ancestor's code is
