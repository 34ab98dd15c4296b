#include "island_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "checked.h"
#include "interrupts.h"
#include "island_kernels.h"

namespace {

// Below this many factor multiplications a parallel section costs more than
// it saves.
const double parallel_work = 2e5;

// Match codes are tabled (one byte per pair) up to this many loci.
const int max_patterned_loci = 8;

bool in_unit_interval(double f) { return f >= 0.0 && f <= 1.0; }

// Codes of all loci together past which the lane kernels' factor table
// (codes x lanes doubles per thread) would no longer sit in a core's cache;
// such tables are scored ancestor by ancestor instead.
const std::size_t max_lane_codes = 2048;

// sum() of the scores of one ancestor group.
logdouble fast_sum(const double* scale, const double* exponent, std::size_t n) {
  return kernels::strided_sum(scale, exponent, n, 1);
}

}  // namespace

FastEvaluator::FastEvaluator(Island& model, int threads)
    : model_(model), ng_(model.ng), L_(model.nloc), pool_(threads) {
  offset_ = model.st_offset;
  group_size_.assign(ng_, 0);
  for (int g = 0; g < ng_; ++g) group_size_[g] = checked::get(model.group_isolates, g);
  S_ = offset_[ng_];
  const std::size_t L = L_;
  count_.assign(S_, 0.0);
  profile_.assign(S_ * L, 0);
  unique_.assign(S_ * L, 0);
  std::size_t largest = 0;
  for (int g = 0; g < ng_; ++g) {
    const std::size_t Sg = offset_[g + 1] - offset_[g];
    largest = std::max(largest, Sg);
    for (std::size_t i = 0; i < Sg; ++i) {
      const std::size_t u = offset_[g] + i;
      count_[u] = model.st_isolates[g][i];
      for (std::size_t l = 0; l < L; ++l) {
        profile_[u * L + l] = checked::get(model.group_st_alleles[g], i, l);
        unique_[u * L + l] = checked::get(model.st_allele_unique[g], i, l) != 0;
      }
    }
  }

  own_freq_.assign(S_ * L, 0.0);
  for (int g = 0; g < ng_; ++g) {
    for (std::size_t u = offset_[g]; u < offset_[g + 1]; ++u) {
      for (std::size_t l = 0; l < L; ++l) {
        own_freq_[u * L + l] = model.allele_freq[g][l][profile_[u * L + l]];
      }
    }
  }
  profile_by_locus_.assign(S_ * L, 0);
  for (std::size_t u = 0; u < S_; ++u) {
    for (std::size_t l = 0; l < L; ++l) profile_by_locus_[l * S_ + u] = profile_[u * L + l];
  }
  max_count_.assign(ng_, 0.0);
  min_count_.assign(ng_, std::numeric_limits<double>::infinity());
  for (int g = 0; g < ng_; ++g) {
    for (std::size_t u = offset_[g]; u < offset_[g + 1]; ++u) {
      max_count_[g] = std::max(max_count_[g], count_[u]);
      min_count_[g] = std::min(min_count_[g], count_[u]);
    }
  }

  // Humans with the same alleles have the same likelihoods.
  const int H = model.human_alleles.nrow();
  std::map<std::vector<int>, int> seen;
  std::vector<int> alleles(L);
  human_of_.assign(H, 0);
  for (int h = 0; h < H; ++h) {
    for (std::size_t l = 0; l < L; ++l) alleles[l] = checked::get(model.human_alleles, h, l);
    auto found = seen.emplace(alleles, static_cast<int>(human_row_.size()));
    if (found.second) {
      human_row_.push_back(h);
      human_profile_.insert(human_profile_.end(), alleles.begin(), alleles.end());
      for (std::size_t l = 0; l < L; ++l) {
        human_novel_.push_back(checked::get(model.human_novel, h, l) != 0);
      }
    }
    human_of_[h] = found.first->second;
  }

  patterned_ = L_ <= max_patterned_loci;
  if (patterned_) {
    auto code = [&](const int* a, const int* b) {
      std::uint8_t c = 0;
      for (std::size_t l = 0; l < L; ++l) c |= static_cast<std::uint8_t>((a[l] == b[l]) << l);
      return c;
    };
    st_codes_.assign(S_ * S_, 0);
    for (std::size_t u = 0; u < S_; ++u) {
      for (std::size_t v = 0; v < S_; ++v) {
        st_codes_[u * S_ + v] = code(&profile_[u * L], &profile_[v * L]);
      }
    }
    const std::size_t K = human_row_.size();
    human_codes_.assign(K * S_, 0);
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t v = 0; v < S_; ++v) {
        human_codes_[k * S_ + v] = code(&human_profile_[k * L], &profile_[v * L]);
      }
    }
  }

  // With many loci, the alleles of each locus are numbered in order of
  // first appearance among the source types, the loci one after another,
  // so that a block of evaluated types can table its factors by code.
  laned_ = false;
  if (!patterned_) {
    code_base_.assign(L + 1, 0);
    type_code_.assign(S_ * L, 0);
    std::vector<std::map<int, int>> numbers(L);
    for (std::size_t l = 0; l < L; ++l) {
      for (std::size_t u = 0; u < S_; ++u) {
        auto found = numbers[l].emplace(profile_[u * L + l], static_cast<int>(numbers[l].size()));
        type_code_[u * L + l] = found.first->second;
      }
      code_base_[l + 1] = code_base_[l] + static_cast<int>(numbers[l].size());
    }
    codes_ = static_cast<std::size_t>(code_base_[L]);
    laned_ = codes_ <= max_lane_codes;
    if (laned_) {
      lane_index_.assign(S_ * L, 0);
      for (std::size_t u = 0; u < S_; ++u) {
        for (std::size_t l = 0; l < L; ++l) {
          type_code_[u * L + l] += code_base_[l];
          lane_index_[u * L + l] = type_code_[u * L + l] * kernels::lanes;
        }
      }
      const std::size_t K = human_row_.size();
      human_code_.assign(K * L, -1);
      for (std::size_t k = 0; k < K; ++k) {
        for (std::size_t l = 0; l < L; ++l) {
          const auto found = numbers[l].find(human_profile_[k * L + l]);
          if (found != numbers[l].end()) human_code_[k * L + l] = code_base_[l] + found->second;
        }
      }
    } else {
      type_code_.clear();
    }
  }

  slots_.assign(2 * static_cast<std::size_t>(ng_), Slot());
  scratch_.assign(pool_.size(), Scratch());
  for (Scratch& s : scratch_) {
    s.scale.assign(largest, 0.0);
    s.exponent.assign(largest, 0.0);
    if (patterned_) {
      s.tree_scale.assign(tree_block * (std::size_t(1) << L_), 0.0);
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
  }
}

void FastEvaluator::run(std::size_t count, std::size_t work,
                        const std::function<void(std::size_t, int)>& task) {
  if (pool_.size() > 1 && static_cast<double>(work) * L_ >= parallel_work) {
    pool_.run(count, task);
  } else {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
  }
}

// The products over the loci, in locus order, for all 2^L match patterns:
// node k of level l holds the product for the first l loci matched as the
// bits of k say, formed with the renormalising arithmetic of logdouble.
void FastEvaluator::build_tree(const Item& item, int s, double* ts, double* te) const {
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
// without a zero factor stays above 1e-64 nothing was ever renormalised, and
// a leaf with a zero factor is zero in both forms (its exponent is -inf
// there and it adds nothing to a sum).
bool FastEvaluator::plain_tree_ok(const Item& item, int s) const {
  const double w = item.weights[s];
  if (!item.bounded || !(w >= 1e-64 && w <= 1.0)) return false;
  double floor = w;
  for (int l = 0; l < L_; ++l) {
    const double f0 = item.F0[l], f1 = item.F1[l];
    const double smallest = f0 == 0.0 ? f1 : f1 == 0.0 ? f0 : std::min(f0, f1);
    if (smallest > 0.0) floor *= smallest;
  }
  return floor >= 1e-60;
}

// Each ancestor's score from its leaf: times its count (less the evaluated
// isolate itself), as the straightforward evaluator forms it.
void FastEvaluator::tree_terms(const Item& item, int s, const double* ts, const double* te,
                               Scratch& scratch) const {
  const std::size_t first = offset_[s];
  const std::size_t n = offset_[s + 1] - first;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t v = first + j;
    const std::uint8_t code = item.patterns[v];
    logdouble t(ts[code], te[code]);
    double c = count_[v];
    if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
    t.multiply(c);
    scratch.scale[j] = t.scale;
    scratch.exponent[j] = t.exponent;
  }
}

// With plain leaves and counts far below 1e64, every score has exponent 0 or
// is zero, so sum() reduces to adding the scores in order; Q items at once
// keep Q independent additions in flight.
template <int Q>
void FastEvaluator::easy_tree_sums(const Item* items, const double* const* leaves, int s,
                                   double* totals) const {
  const std::size_t first = offset_[s];
  const std::size_t last = offset_[s + 1];
  double t[Q];
  std::size_t self[Q];
  const std::uint8_t* rows[Q];
  for (int q = 0; q < Q; ++q) {
    t[q] = 0.0;
    self[q] = static_cast<std::size_t>(items[q].self);
    rows[q] = items[q].patterns;
  }
  // The evaluated types, whose count loses the evaluated isolate, split the
  // ancestors into stretches that need no test.
  std::size_t v = first;
  while (v < last) {
    std::size_t stop = last;
    for (int q = 0; q < Q; ++q) {
      if (self[q] >= v && self[q] < stop) stop = self[q];
    }
    for (; v < stop; ++v) {
      const double c = count_[v];
      // Unrolled, so that the Q sums stay in registers.
#pragma GCC unroll 8
      for (int q = 0; q < Q; ++q) t[q] += leaves[q][rows[q][v] * kernels::tree_lanes] * c;
    }
    if (stop < last) {
      const double c = count_[stop];
      for (int q = 0; q < Q; ++q) {
        const double ce = stop == self[q] ? c - std::min(1.0, c) : c;
        t[q] += leaves[q][rows[q][stop] * kernels::tree_lanes] * ce;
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
logdouble FastEvaluator::direct_sum(const Item& item, int s, Scratch& scratch) const {
  const std::size_t first = offset_[s];
  const std::size_t n = offset_[s + 1] - first;
  const std::size_t L = L_;
  const double w = item.weights[s];
  const bool bounded = item.bounded && w >= 1e-64 && w <= 1.0 && max_count_[s] <= 1e60;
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
      if (wide && p[k] >= 1e-64) {
        t = logdouble(p[k], 0.0);
      } else {
        t = logdouble::from(w);
        for (std::size_t l = 0; l < L; ++l) t.multiply(matches(item, v, l) ? item.F1[l] : item.F0[l]);
        if (t.exponent != 0.0) plain = false;
      }
      double c = count_[v];
      if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
      total += t.scale * c;
      t.multiply(c);
      scale[j0 + k] = t.scale;
      exponent[j0 + k] = t.exponent;
    }
  }
  if (!plain) return fast_sum(scale, exponent, n);
  if (!(total > 0.0)) return logdouble::zero();
  if (total > 1e64 || total < 1e-64) return logdouble(1.0, 0.0 + std::log(total));
  return logdouble(total, 0.0);
}

// Group s's sums of one sub-block of at most tree_block items, from the
// prefix trees of their match patterns.
void FastEvaluator::tree_block_terms(const Item* items, int count, int s, Scratch& scratch,
                                     logdouble* term) const {
  const std::size_t leaves = std::size_t(1) << L_;
  const std::size_t n = offset_[s + 1] - offset_[s];
  bool all_plain = max_count_[s] <= 1e60;
  for (int q = 0; q < count && all_plain; ++q) all_plain = plain_tree_ok(items[q], s);
  if (all_plain) {
    // The trees of the sub-block side by side, leaf k of item q at
    // k x tree_lanes + q; unused lanes take weight and factors 1.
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
    kernels::plain_trees(weight, f0, f1, L_, scratch.tree_scale.data());
    const double* leaf[tree_block];
    for (int q = 0; q < tree_block; ++q) leaf[q] = scratch.tree_scale.data() + q;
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
    for (int q = 0; q < count; ++q) {
      // Every score is zero or a plain number of at least 1e-64, so the
      // largest exponent is 0 exactly when the total is positive.
      if (!(totals[q] > 0.0)) {
        term[q] = logdouble::zero();
      } else if (totals[q] > 1e64 || totals[q] < 1e-64) {
        term[q] = logdouble(1.0, 0.0 + std::log(totals[q]));
      } else {
        term[q] = logdouble(totals[q], 0.0);
      }
    }
  } else {
    for (int q = 0; q < count; ++q) {
      double* ts = &scratch.tree_scale[q * leaves];
      double* te = &scratch.tree_exponent[q * leaves];
      build_tree(items[q], s, ts, te);
      tree_terms(items[q], s, ts, te, scratch);
      term[q] = fast_sum(scratch.scale.data(), scratch.exponent.data(), n);
    }
  }
}

// The lane kernels' factor table of a block: lane q's factor for an
// ancestor whose allele has code a is its match factor where a is its own
// allele's code and its mismatch factor elsewhere. Unused lanes multiply by
// 1, which keeps them inside the band and off the slow paths.
void FastEvaluator::fill_lane_table(const Item* items, int count, Scratch& scratch) const {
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
// 0 or in [1, 1e60], so that a plain score inside the band never left it
// and stays inside when multiplied by its count; lanes it cannot finish
// exactly, and blocks outside its conditions, take the checked kernel.
void FastEvaluator::lane_terms(const Item* items, int count, int s, Scratch& scratch,
                               logdouble* term) const {
  const std::size_t first = offset_[s];
  const std::size_t n = offset_[s + 1] - first;
  kernels::LaneBlock lanes;
  lanes.table = scratch.lane_table.data();
  lanes.index = lane_index_.data() + first * L_;
  lanes.count = count_.data() + first;
  lanes.ancestors = n;
  lanes.loci = L_;
  lanes.events = scratch.lane_events.data();
  lanes.marks = scratch.lane_marks.data();
  bool bounded = max_count_[s] <= 1e60 && min_count_[s] >= 1.0;
  lanes.skip = 0;
  for (int q = 0; q < kernels::lanes; ++q) {
    lanes.weight[q] = 1.0;
    lanes.self[q] = -1;
    if (q >= count) continue;
    const double w = items[q].weights[s];
    lanes.weight[q] = w;
    bounded = bounded && items[q].bounded && w >= 1e-64 && w <= 1.0;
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
      if (largest < 1e-64) lanes.skip |= std::uint32_t(1) << q;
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

void FastEvaluator::score_block(const Item* items, int count, Scratch& scratch,
                                logdouble* out) const {
  const std::size_t leaves = std::size_t(1) << (patterned_ ? L_ : 0);
  const std::size_t L = L_;
  if (laned_) fill_lane_table(items, count, scratch);
  for (int s = 0; s < ng_; ++s) {
    const std::size_t n = offset_[s + 1] - offset_[s];
    logdouble term[block];
    if (laned_) {
      lane_terms(items, count, s, scratch, term);
    } else if (patterned_ && n * L > 2 * leaves) {
      for (int q0 = 0; q0 < count; q0 += tree_block) {
        tree_block_terms(items + q0, std::min(tree_block, count - q0), s, scratch, term + q0);
      }
    } else {
      for (int q = 0; q < count; ++q) term[q] = direct_sum(items[q], s, scratch);
    }
    for (int q = 0; q < count; ++q) {
      if (group_size_[s] > 0) term[q].divide(group_size_[s]);
      scratch.groups[q * ng_ + s] = term[q];
    }
  }
  std::vector<logdouble> groups(ng_);
  for (int q = 0; q < count; ++q) {
    for (int s = 0; s < ng_; ++s) groups[s] = scratch.groups[q * ng_ + s];
    out[q] = sum(groups);
  }
}

std::vector<double> FastEvaluator::group_key(int g, const Rcpp::NumericMatrix& migration,
                                             const Rcpp::NumericMatrix& mutation,
                                             const Rcpp::NumericMatrix& recombination) const {
  std::vector<double> key;
  key.reserve(ng_ + 4);
  for (int s = 0; s < ng_; ++s) key.push_back(checked::get(migration, g, s));
  key.push_back(checked::get(mutation, g, 0));
  key.push_back(checked::get(mutation, g, 1));
  key.push_back(checked::get(recombination, g, 0));
  key.push_back(checked::get(recombination, g, 1));
  return key;
}

// The parameters of one group's row, read from R on the main thread.
FastEvaluator::GroupRow FastEvaluator::group_row(int g, const Rcpp::NumericMatrix& migration,
                                                 const Rcpp::NumericMatrix& mutation,
                                                 const Rcpp::NumericMatrix& recombination) const {
  GroupRow row;
  row.weights.resize(ng_);
  for (int s = 0; s < ng_; ++s) row.weights[s] = checked::get(migration, g, s);
  row.m0 = checked::get(mutation, g, 0);
  row.mut1 = checked::get(mutation, g, 1);
  row.rec0 = checked::get(recombination, g, 0);
  row.rec1 = checked::get(recombination, g, 1);
  return row;
}

// Factors of one evaluated profile under group g's row: `flagged` loci
// (unique or novel alleles) take the mutation probability whatever the
// ancestor.
void FastEvaluator::fill_item(Item& item, double* F0, double* F1, const LocusFactors* x,
                              const unsigned char* flagged, double m0) const {
  bool bounded = in_unit_interval(m0);
  for (int l = 0; l < L_; ++l) {
    F1[l] = flagged[l] ? m0 : x[l].match;
    F0[l] = flagged[l] ? m0 : x[l].mismatch;
    bounded = bounded && in_unit_interval(F1[l]) && in_unit_interval(F0[l]);
  }
  item.F0 = F0;
  item.F1 = F1;
  item.bounded = bounded;
}

double FastEvaluator::source_loglik(const Rcpp::NumericMatrix& migration, const AlleleTable& b,
                                    const Rcpp::NumericMatrix& mutation,
                                    const Rcpp::NumericMatrix& recombination) {
  const std::size_t L = L_;
  std::vector<const Slot*> current(ng_);
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    const std::vector<double> key = group_key(g, migration, mutation, recombination);
    Slot* a = &slots_[2 * g];
    Slot* z = &slots_[2 * g + 1];
    auto same = [&](const Slot* slot) {
      return slot->valid &&
             std::memcmp(slot->key.data(), key.data(), key.size() * sizeof(double)) == 0;
    };
    if (same(a) || same(z)) {
      current[g] = same(a) ? a : z;
      continue;
    }
    // The group's rows changed: score its types again, into the slot that
    // was used least recently (the other one holds the state just left).
    Slot* slot = (!a->valid || (z->valid && a->stamp <= z->stamp)) ? a : z;
    const std::size_t first = offset_[g];
    const std::size_t n = offset_[g + 1] - first;
    const GroupRow row = group_row(g, migration, mutation, recombination);
    const int N = group_size_[g];
    const double d = row.weights[g];
    const std::vector<std::vector<double>>& pool = b[g];
    slot->terms.assign(n, 0.0);
    const std::size_t blocks = (n + block - 1) / block;
    run(blocks, n * S_, [&](std::size_t k, int thread) {
      Scratch& scratch = scratch_[thread];
      const std::size_t i0 = k * block;
      const int count = static_cast<int>(std::min<std::size_t>(block, n - i0));
      Item items[block];
      LocusFactors x[max_loci_on_stack];
      for (int q = 0; q < count; ++q) {
        const std::size_t u = first + i0 + q;
        LocusFactors* factors = L <= max_loci_on_stack ? x : scratch.factors.data();
        for (std::size_t l = 0; l < L; ++l) {
          factors[l] = source_locus_factors(N, d, row.mut1, row.rec0, row.rec1,
                                            own_freq_[u * L + l],
                                            pool[l][profile_[u * L + l]]);
        }
        Item& item = items[q];
        item.weights = row.weights.data();
        item.profile = &profile_[u * L];
        item.patterns = patterned_ ? &st_codes_[u * S_] : nullptr;
        item.codes = laned_ ? &type_code_[u * L] : nullptr;
        item.self = static_cast<int>(u);
        fill_item(item, &scratch.F0[q * L], &scratch.F1[q * L], factors, &unique_[u * L], row.m0);
      }
      logdouble out[block];
      score_block(items, count, scratch, out);
      for (int q = 0; q < count; ++q) {
        slot->terms[i0 + q] = out[q].exponent + std::log(out[q].scale);
      }
    });
    slot->key = key;
    slot->stamp = ++clock_;
    slot->valid = true;
    current[g] = slot;
  }
  double total = 0.0;
  for (int g = 0; g < ng_; ++g) {
    const std::size_t first = offset_[g];
    const std::vector<double>& terms = current[g]->terms;
    for (std::size_t i = 0; i < terms.size(); ++i) total += terms[i] * count_[first + i];
  }
  return 0.0 + total;
}

Rcpp::NumericMatrix FastEvaluator::human_loglik(const Rcpp::NumericMatrix& migration,
                                                const AlleleTable& b,
                                                const Rcpp::NumericMatrix& mutation,
                                                const Rcpp::NumericMatrix& recombination) {
  const std::size_t L = L_;
  const std::size_t K = human_row_.size();
  const int H = static_cast<int>(human_of_.size());
  Rcpp::NumericMatrix result = checked::zero_matrix(H, ng_);
  std::vector<double> values(K * ng_, 0.0);
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    const GroupRow row = group_row(g, migration, mutation, recombination);
    const std::vector<std::vector<double>>& pool = b[g];
    const std::size_t blocks = (K + block - 1) / block;
    run(blocks, K * S_, [&](std::size_t k, int thread) {
      Scratch& scratch = scratch_[thread];
      const std::size_t k0 = k * block;
      const int count = static_cast<int>(std::min<std::size_t>(block, K - k0));
      Item items[block];
      LocusFactors x[max_loci_on_stack];
      for (int q = 0; q < count; ++q) {
        const std::size_t h = k0 + q;
        LocusFactors* factors = L <= max_loci_on_stack ? x : scratch.factors.data();
        for (std::size_t l = 0; l < L; ++l) {
          factors[l] = human_locus_factors(row.mut1, row.rec0, row.rec1,
                                           pool[l][human_profile_[h * L + l]]);
        }
        Item& item = items[q];
        item.weights = row.weights.data();
        item.profile = &human_profile_[h * L];
        item.patterns = patterned_ ? &human_codes_[h * S_] : nullptr;
        item.codes = laned_ ? &human_code_[h * L] : nullptr;
        item.self = -1;
        fill_item(item, &scratch.F0[q * L], &scratch.F1[q * L], factors, &human_novel_[h * L],
                  row.m0);
      }
      logdouble out[block];
      score_block(items, count, scratch, out);
      for (int q = 0; q < count; ++q) {
        values[(k0 + q) * ng_ + g] = out[q].exponent + std::log(out[q].scale);
      }
    });
  }
  for (int h = 0; h < H; ++h) {
    for (int g = 0; g < ng_; ++g) {
      checked::set(result, h, g, values[static_cast<std::size_t>(human_of_[h]) * ng_ + g]);
    }
  }
  return result;
}
