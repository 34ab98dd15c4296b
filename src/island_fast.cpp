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

// Early rejection rests on the bounds below and is used only for models
// within the sizes of their proof.
const double type_epsilon = 1e-5;
const int max_bounded_loci = 1000;
const std::size_t max_bounded_types = 200000;
const double sum_slack = 1e-9;
// Each slot keeps its types' factors up to this many types x loci.
const double max_kept_factors = 1e6;
// A group of fewer blocks of evaluated types than this many per thread
// leaves threads idle at the end of its round unless its blocks are split
// by ancestor group.
const std::size_t blocks_per_thread = 4;

// Bound of x_new / x_old for the same factor or weight under two parameter
// sets: 0 when the new one is 0 (whatever the old), unbounded when either is
// negative or NaN or only the old one is 0.
double factor_ratio(double x_new, double x_old) {
  if (!(x_new >= 0.0) || !(x_old >= 0.0)) return std::numeric_limits<double>::infinity();
  if (x_new == 0.0) return 0.0;
  if (x_old == 0.0) return std::numeric_limits<double>::infinity();
  return x_new / x_old;
}

// Upper bound of the log-likelihood of one type not scored yet, from the
// largest of its two factors at each locus (`top`), formed with logdouble's
// steps so that it cannot underflow.
//
// Why it is rigorous in floating point, for a type whose group's row has
// every weight, mutation and recombination probability in [0, 1], and the
// weights and the recombination pair summing to at most 1 + 1e-12: every
// factor is at least 0 (a pool value can fall below 0 only by rounding, by
// far less than the 1e-7 cut), so each ancestor's product is at most the
// product of the tops; the ancestor groups' counts, the evaluated isolate
// taken out, sum to at most their sizes, and the weights to at most
// 1 + 1e-12, so the exact value of what is computed is at most the product
// of the tops times 1 + 1e-12. Rounding adds a relative error of a few
// units of 2^-53 per operation along any path (at most L + 2 S + 2 ng + 10
// of them), libm's log and exp each under one unit in the last place, and
// exponents of terms that matter stay below 1000 in magnitude; with
// L <= 1000 and S <= 200000 all of it stays below 1e-7 in the log, far
// under type_epsilon, which also covers the rounding of the bound itself.
double type_bound(const double* top, std::size_t L) {
  logdouble t;
  for (std::size_t l = 0; l < L; ++l) t.multiply(top[l]);
  const double log_top = t.exponent + std::log(t.scale);
  return log_top + type_epsilon + 1e-12 * std::fabs(log_top);
}

// Bound of a type's log-likelihood from its value t under the chain's
// state and `ratio`, the product of each locus's largest ratio of new to old
// factor (match or mismatch) and the largest ratio of new to old weight,
// formed with logdouble's steps: every ancestor's term grows by at most that
// ratio, so their sum does, exactly; the relative error of each computed
// likelihood (below 1e-7, as above) and the rounding of the ratios stay far
// under type_epsilon.
double ratio_bound(double t, const double* ratios, std::size_t L, double weight_ratio) {
  logdouble r = logdouble::from(weight_ratio);
  for (std::size_t l = 0; l < L; ++l) r.multiply(ratios[l]);
  const double log_ratio = r.exponent + std::log(r.scale);
  const double b = t + log_ratio + type_epsilon + 1e-12 * (std::fabs(t) + std::fabs(log_ratio));
  return std::isnan(b) ? std::numeric_limits<double>::infinity() : b;
}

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

  // Draws the uniform once the ratio is proved below 0; true when u then
  // proves rejection. exp() may err by an ulp, so u must clear exp of the
  // bound with a margin before the rejection counts as proved.
  bool settle(AcceptanceTest& test) const {
    const double total = known + pending + rest +
                         3.0 * sum_slack * (known_abs + pending_abs + rest_abs);
    const double ratio = test.term + ((0.0 + total) - test.loglik);
    if (!(ratio < 0)) return false;
    if (!test.drawn) {
      test.u = test.uniforms->uniform();
      test.drawn = true;
    }
    if (test.u >= std::exp(ratio) * (1.0 + 1e-12)) {
      test.abandoned = true;
      return true;
    }
    return false;
  }
};

// A row of the allele pool costs one multiplication and one addition per
// allele and group; below this many it is formed on the calling thread.
const double parallel_pool_work = 2e4;
// Alleles of one locus per task of a split pool row.
const std::size_t pool_chunk = 256;

// Codes of all loci together past which the lane kernels' factor table
// (codes x lanes doubles per thread) would no longer sit in a core's cache;
// such tables are scored ancestor by ancestor instead.
const std::size_t max_lane_codes = 2048;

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

FastEvaluator::FastEvaluator(Island& model, int threads, bool early_rejection)
    : model_(model),
      rejects_early_(early_rejection),
      ng_(model.ng),
      L_(model.nloc),
      S_(model.st_offset[model.ng]),
      offset_(model.st_offset),
      group_size_(model.group_size),
      count_(model.st_count),
      profile_(model.st_profile),
      own_freq_(model.st_own_freq),
      unique_(model.st_unique),
      pool_(threads) {
  const std::size_t L = L_;
  const std::size_t H = model.human_alleles.nrow();
  patterned_ = L_ <= max_patterned_loci;
  // Its own tables are refused with the sized message before they exist.
  check_table_size(4.0 * S_ * L, "the fast evaluator's table of alleles by locus");
  std::size_t largest = 0;
  for (int g = 0; g < ng_; ++g) largest = std::max(largest, offset_[g + 1] - offset_[g]);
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
  std::map<std::vector<int>, int> seen;
  std::vector<int> alleles(L);
  human_of_.assign(H, 0);
  for (std::size_t h = 0; h < H; ++h) {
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

  if (patterned_) {
    // A row of match codes depends only on the evaluated profile, so types
    // of one sequence type in several groups, and humans of a source
    // type's profile, share one row.
    std::map<std::vector<int>, int> rows;
    auto row_of = [&](const int* a) {
      return rows.emplace(std::vector<int>(a, a + L), static_cast<int>(rows.size()))
          .first->second;
    };
    type_row_.assign(S_, 0);
    for (std::size_t u = 0; u < S_; ++u) type_row_[u] = row_of(&profile_[u * L]);
    const std::size_t K = human_row_.size();
    human_code_row_.assign(K, 0);
    for (std::size_t k = 0; k < K; ++k) human_code_row_[k] = row_of(&human_profile_[k * L]);
    check_table_size(static_cast<double>(rows.size()) * S_,
                     "the fast evaluator's table of allele match codes");
    match_codes_.assign(rows.size() * S_, 0);
    for (const auto& row : rows) {
      std::uint8_t* out = &match_codes_[static_cast<std::size_t>(row.second) * S_];
      for (std::size_t v = 0; v < S_; ++v) {
        std::uint8_t c = 0;
        for (std::size_t l = 0; l < L; ++l) {
          c |= static_cast<std::uint8_t>((row.first[l] == profile_[v * L + l]) << l);
        }
        out[v] = c;
      }
    }
  }

  // With many loci, the alleles of each locus are numbered in order of
  // first appearance among the source types, the loci one after another,
  // so that a block of evaluated types can table its factors by code.
  laned_ = false;
  // The prefix trees take tree_block types at a time, and tasks of that
  // size spread a group's types more evenly over many threads.
  task_items_ = patterned_ ? tree_block : block;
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
  keys_.assign(ng_, std::vector<double>());
  for (std::vector<double>& key : keys_) key.reserve(ng_ + 4);
  current_.assign(ng_, nullptr);
  type_bound_.assign(S_, 0.0);
  state_.assign(ng_, nullptr);
  prefix_.assign(ng_ + 1, 0.0);
  state_prefix_.assign(ng_ + 1, 0.0);
  bounds_hold_ = L_ <= max_bounded_loci && S_ <= max_bounded_types;
  keep_factors_ = bounds_hold_ && static_cast<double>(S_) * L <= max_kept_factors;
  fine_ = keep_factors_ && pool_.size() > 1;
  if (fine_) {
    const std::size_t split = std::min((largest + task_items_ - 1) / task_items_,
                                       blocks_per_thread * pool_.size());
    pending_factors_.assign(ng_, std::vector<double>());
    type_unit_.assign(S_, 0);
    group_shares_.assign(split * task_items_ * ng_, logdouble());
    block_done_ = std::vector<std::atomic<int>>(split);
  }
  // Every group's pool row has the same alleles at each locus.
  std::size_t pool_alleles_total = 0;
  if (ng_ > 0) {
    for (const std::vector<double>& a : model.allele_freq[0]) pool_alleles_total += a.size();
  }
  if (pool_.size() > 1 && static_cast<double>(pool_alleles_total) * ng_ >= parallel_pool_work) {
    for (std::size_t l = 0; l < model.allele_freq[0].size(); ++l) {
      const std::size_t A = model.allele_freq[0][l].size();
      for (std::size_t a = 0; a < A; a += pool_chunk) {
        allele_chunks_.push_back({l, a, std::min(A, a + pool_chunk)});
      }
    }
  }
  row_.weights.assign(ng_, 0.0);
  group_rows_.assign(ng_, row_);
  scratch_.assign(pool_.size(), Scratch());
  for (Scratch& s : scratch_) {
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
  }
}

void FastEvaluator::pool_row(const PlainMatrix& migration, int g,
                             std::vector<std::vector<double>>& row) {
  if (allele_chunks_.empty()) {
    pool_row_of(model_.allele_freq, migration, g, pool_weights_, row);
    return;
  }
  pool_weights_.resize(ng_);
  for (int s = 0; s < ng_; ++s) pool_weights_[s] = migration(g, s);
  size_pool_row(model_.allele_freq, g, row);
  pool_.run(allele_chunks_.size(), [&](std::size_t k, int) {
    const AlleleChunk& c = allele_chunks_[k];
    pool_alleles(model_.allele_freq, pool_weights_.data(), ng_, c.locus, c.first, c.last,
                 row[c.locus].data());
  });
}

void FastEvaluator::run(std::size_t count, std::size_t work,
                        const std::function<void(std::size_t, int)>& task) {
  if (pool_.size() > 1 && static_cast<double>(work) * L_ >= parallel_work) {
    pool_.run(count, task);
  } else {
    for (std::size_t i = 0; i < count; ++i) task(i, 0);
  }
}

bool FastEvaluator::run_ordered(std::size_t count, std::size_t work,
                                const std::function<void(std::size_t, int)>& task,
                                const std::function<bool(std::size_t)>& progress) {
  if (pool_.size() > 1 && static_cast<double>(work) * L_ >= parallel_work) {
    return pool_.run_ordered(count, task, progress);
  }
  return ThreadPool::run_in_order(count, task, progress);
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
// without a zero factor stays above band_low nothing was ever renormalised, and
// a leaf with a zero factor is zero in both forms (its exponent is -inf
// there and it adds nothing to a sum).
bool FastEvaluator::plain_tree_ok(const Item& item, int s) const {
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

// With plain leaves and counts far below band_high, every score has exponent 0 or
// is zero, so sum() reduces to adding the scores in order; Q items at once
// keep Q independent additions in flight. Leaf k of item q is at
// tree[k x tree_lanes + q].
template <int Q>
void FastEvaluator::easy_tree_sums(const Item* items, const double* tree, int s,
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
  const double* count = count_.data();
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
logdouble FastEvaluator::direct_sum(const Item& item, int s, Scratch& scratch) const {
  const std::size_t first = offset_[s];
  const std::size_t n = offset_[s + 1] - first;
  const std::size_t L = L_;
  const double w = item.weights[s];
  const bool bounded = item.bounded && w >= band_low && w <= 1.0 && max_count_[s] <= max_plain_count;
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
      double c = count_[v];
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
void FastEvaluator::plain_tree_block(const Item* items, int count, int s, Scratch& scratch,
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

bool FastEvaluator::plain_trees_ok(const Item* items, int count, int s) const {
  bool plain = max_count_[s] <= max_plain_count;
  for (int q = 0; q < count && plain; ++q) plain = plain_tree_ok(items[q], s);
  return plain;
}

// Group s's sums of one sub-block of at most tree_block items, from the
// prefix trees of their match patterns.
void FastEvaluator::tree_block_terms(const Item* items, int count, int s, Scratch& scratch,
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
void FastEvaluator::checked_tree_terms(const Item* items, int count, int s, Scratch& scratch,
                                       logdouble* term) const {
  const std::size_t leaves = std::size_t(1) << L_;
  const std::size_t n = offset_[s + 1] - offset_[s];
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
// 0 or in [1, max_plain_count], so that a plain score inside the band never left it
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
  bool bounded = max_count_[s] <= max_plain_count && min_count_[s] >= 1.0;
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
void FastEvaluator::ancestor_terms(const Item* items, int count, int s, Scratch& scratch,
                                   logdouble* term) const {
  const std::size_t leaves = std::size_t(1) << (patterned_ ? L_ : 0);
  const std::size_t L = L_;
  const std::size_t n = offset_[s + 1] - offset_[s];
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

void FastEvaluator::score_block(const Item* items, int count, Scratch& scratch,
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
logdouble FastEvaluator::group_share(logdouble term, int s) const {
  if (group_size_[s] > 0) term.divide(group_size_[s]);
  return term;
}

// An item's likelihood: the sum of its shares over the ancestor groups, in
// group order.
logdouble FastEvaluator::item_total(const logdouble* shares) const {
  return sum(shares, static_cast<std::size_t>(ng_));
}

void FastEvaluator::group_key(int g, const ModelParameters& p, std::vector<double>& key) const {
  key.clear();
  for (int s = 0; s < ng_; ++s) key.push_back(p.migration(g, s));
  key.push_back(p.mutation(g, 0));
  key.push_back(p.mutation(g, 1));
  key.push_back(p.recombination(g, 0));
  key.push_back(p.recombination(g, 1));
}

// The parameters of one group's row.
void FastEvaluator::group_row(int g, const ModelParameters& p, GroupRow& row) const {
  row.weights.resize(ng_);
  for (int s = 0; s < ng_; ++s) row.weights[s] = p.migration(g, s);
  row.m0 = p.mutation(g, 0);
  row.mut1 = p.mutation(g, 1);
  row.rec0 = p.recombination(g, 0);
  row.rec1 = p.recombination(g, 1);
}

// Factors of one evaluated profile under group g's row: `flagged` loci
// (unique or novel alleles) take the mutation probability whatever the
// ancestor.
void FastEvaluator::fill_item(Item& item, double* F0, double* F1, const LocusFactors* x,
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
// alleles scored by the mutation probability alone; done(q, item, term) is
// given its natural-log likelihood.
template <class Setup, class Done>
void FastEvaluator::score_items(int count, Scratch& scratch, double m0, Setup setup,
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

// Group g's share of a round of type_bounds: the bounds it can prove, and
// where its factors go.
FastEvaluator::BoundsJob FastEvaluator::bounds_job(int g, const ModelParameters& p) {
  BoundsJob job;
  job.g = g;
  double weights = 0.0;
  bool bounded = true;
  for (int s = 0; s < ng_; ++s) {
    const double w = p.migration(g, s);
    bounded = bounded && in_unit_interval(w);
    weights += w;
  }
  job.m0 = p.mutation(g, 0);
  job.mut1 = p.mutation(g, 1);
  job.rec0 = p.recombination(g, 0);
  job.rec1 = p.recombination(g, 1);
  job.bounded = bounded && weights <= 1.0 + 1e-12 && in_unit_interval(job.m0) &&
                in_unit_interval(job.mut1) && in_unit_interval(job.rec0) &&
                in_unit_interval(job.rec1) && job.rec0 + job.rec1 <= 1.0 + 1e-12;
  // The chain's state of the group, with its terms and factors.
  job.old = state_[g] != nullptr && state_[g]->valid && keep_factors_ ? state_[g] : nullptr;
  job.weight_ratio = 0.0;
  if (job.old != nullptr) {
    for (int s = 0; s < ng_; ++s) {
      if (offset_[s + 1] > offset_[s]) {
        job.weight_ratio =
            std::max(job.weight_ratio, factor_ratio(p.migration(g, s), job.old->key[s]));
      }
    }
  }
  job.provable = job.bounded || job.old != nullptr;
  job.factors = nullptr;
  if (tasks_per_block(g) > 1) {
    std::vector<double>& stored = pending_factors_[g];
    stored.resize(2 * (offset_[g + 1] - offset_[g]) * static_cast<std::size_t>(L_));
    job.factors = stored.data();
  }
  return job;
}

void FastEvaluator::type_bounds(const std::vector<int>& groups, const ModelParameters& p) {
  const double infinity = std::numeric_limits<double>::infinity();
  jobs_.clear();
  std::size_t types = 0;
  for (int g : groups) {
    const BoundsJob job = bounds_job(g, p);
    if (!job.provable) {
      std::fill(type_bound_.begin() + offset_[g], type_bound_.begin() + offset_[g + 1], infinity);
    }
    if (!job.provable && job.factors == nullptr) continue;
    jobs_.push_back(job);
    types += offset_[g + 1] - offset_[g];
  }
  // A type costs about as much per locus as two hundred factor
  // multiplications (divisions and a logarithm); chunks of types, of all
  // the groups in one round, run on the workers, each with its own scratch.
  // Four chunks or more per thread keep the last ones from running alone
  // while the others wait.
  const std::size_t threads = static_cast<std::size_t>(pool_.size());
  const std::size_t chunk =
      std::clamp<std::size_t>((types + 4 * threads - 1) / (4 * threads), 4, 32);
  bound_chunks_.clear();
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const std::size_t last = offset_[jobs_[j].g + 1];
    for (std::size_t u = offset_[jobs_[j].g]; u < last; u += chunk) {
      bound_chunks_.push_back({j, u, std::min(last, u + chunk)});
    }
  }
  const std::size_t L = L_;
  run(bound_chunks_.size(), types * 200, [&](std::size_t k, int thread) {
    const BoundChunk& c = bound_chunks_[k];
    const BoundsJob& job = jobs_[c.job];
    const std::size_t first = offset_[job.g];
    const int N = group_size_[job.g];
    const double d = p.migration(job.g, job.g);
    const double m0 = job.m0;
    const std::vector<std::vector<double>>& pool = p.b[job.g];
    double* top = scratch_[thread].bounds.data();
    for (std::size_t u = c.first; u < c.last; ++u) {
      // The type's mismatch factors by locus, then its match factors, as
      // fill_item forms them.
      double* F = job.factors != nullptr ? job.factors + (u - first) * 2 * L : top + L;
      bool unit = in_unit_interval(m0);
      for (std::size_t l = 0; l < L; ++l) {
        const LocusFactors x = locus_factors(unique_[u * L + l] != 0, m0, [&] {
          return source_locus_factors(N, d, job.mut1, job.rec0, job.rec1,
                                      own_freq_[u * L + l], pool[l][profile_[u * L + l]]);
        });
        top[l] = std::max(x.match, x.mismatch);
        F[l] = x.mismatch;
        F[L + l] = x.match;
        unit = unit && in_unit_interval(F[L + l]) && in_unit_interval(F[l]);
      }
      if (job.factors != nullptr) type_unit_[u] = unit;
      if (!job.provable) continue;
      double bound = job.bounded ? type_bound(top, L) : infinity;
      if (job.old != nullptr) {
        const double* O = &job.old->factors[(u - first) * 2 * L];
        for (std::size_t l = 0; l < L; ++l) {
          top[l] = std::max(factor_ratio(F[l], O[l]), factor_ratio(F[L + l], O[L + l]));
        }
        bound = std::min(bound, ratio_bound(job.old->terms[u - first], top, L, job.weight_ratio));
      }
      type_bound_[u] = bound;
    }
  });
}

std::size_t FastEvaluator::tasks_per_block(int g) const {
  if (!fine_) return 1;
  const std::size_t n = offset_[g + 1] - offset_[g];
  const std::size_t blocks = (n + task_items_ - 1) / task_items_;
  const std::size_t wanted = blocks_per_thread * static_cast<std::size_t>(pool_.size());
  if (blocks == 0 || blocks >= wanted) return 1;
  return std::min<std::size_t>(ng_, (wanted + blocks - 1) / blocks);
}

void FastEvaluator::settled(bool accepted) {
  if (accepted) {
    state_ = current_;
    state_prefix_ = prefix_;
  }
}

double FastEvaluator::source_loglik(const ModelParameters& p, AcceptanceTest* test) {
  const std::size_t L = L_;
  std::vector<const Slot*>& current = current_;
  interrupt_poller poller;
  auto cached = [&](int g) -> const Slot* {
    const std::vector<double>& key = keys_[g];
    for (int k = 0; k < 2; ++k) {
      const Slot* slot = &slots_[2 * g + k];
      if (slot->valid &&
          std::memcmp(slot->key.data(), key.data(), key.size() * sizeof(double)) == 0) {
        return slot;
      }
    }
    return nullptr;
  };
  for (int g = 0; g < ng_; ++g) {
    group_key(g, p, keys_[g]);
    current[g] = cached(g);
  }

  // The proposal's acceptance test, settled as soon as the terms scored so
  // far and bounds on the others prove it.
  RejectionBound bound;
  const bool early = test != nullptr && rejects_early_ && bounds_hold_;
  if (early) {
    changed_.clear();
    for (int g = 0; g < ng_; ++g) {
      if (current[g] == nullptr) changed_.push_back(g);
    }
    type_bounds(changed_, p);
    for (int g = 0; g < ng_; ++g) {
      const std::size_t first = offset_[g];
      if (current[g] != nullptr) {
        bound.known += current[g]->weighted;
        bound.known_abs += current[g]->weighted_abs;
      } else {
        for (std::size_t u = first; u < offset_[g + 1]; ++u) {
          const double y = type_bound_[u] * count_[u];
          bound.pending += y;
          bound.pending_abs += std::fabs(y);
        }
      }
    }
    if (bound.settle(*test)) return std::numeric_limits<double>::quiet_NaN();
  }

  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    if (current[g] != nullptr) continue;
    // The group's rows changed: score its types again, into the slot that
    // does not hold the chain's state (or, before the chain has one, the
    // one used least recently). It is marked stale first, so that an
    // evaluation given up half-way leaves no half-scored group behind.
    Slot* a = &slots_[2 * g];
    Slot* z = &slots_[2 * g + 1];
    Slot* slot = state_[g] == a ? z
                 : state_[g] == z ? a
                 : (!a->valid || (z->valid && a->stamp <= z->stamp)) ? a : z;
    slot->valid = false;
    const std::size_t first = offset_[g];
    const std::size_t n = offset_[g + 1] - first;
    group_row(g, p, row_);
    const GroupRow& row = row_;
    // Every entry is written before the slot is valid again.
    slot->terms.resize(n);
    const std::size_t tb = task_items_;
    const std::size_t blocks = (n + tb - 1) / tb;
    // Blocks are split only under a test, whose bounds have formed the
    // factors: a whole evaluation runs each group in one round.
    const std::size_t per_block = early ? tasks_per_block(g) : 1;
    const std::size_t tasks = blocks * per_block;
    // What the tasks below read lives past the branch that makes them.
    const int N = group_size_[g];
    const double d = row.weights[g];
    const std::vector<std::vector<double>>& pool = p.b[g];
    std::vector<double>& stored = per_block > 1 ? pending_factors_[g] : slot->factors;
    std::function<void(std::size_t, int)> task;
    if (per_block > 1) {
      // A task scores its block against some of the ancestor groups, and
      // the task that completes a block sums its items' shares. The types'
      // factors come from type_bounds, formed once for all of a block's
      // tasks.
      const std::uint64_t round = ++rounds_;
      for (std::size_t k = 0; k < blocks; ++k) block_done_[k].store(0, std::memory_order_relaxed);
      task = [&, round](std::size_t t, int thread) {
        const std::size_t k = t / per_block;
        const std::size_t j = t % per_block;
        const int s0 = static_cast<int>(j * ng_ / per_block);
        const int s1 = static_cast<int>((j + 1) * ng_ / per_block);
        const std::size_t i0 = k * tb;
        const int count = static_cast<int>(std::min<std::size_t>(tb, n - i0));
        Scratch& scratch = scratch_[thread];
        Item items[block];
        for (int q = 0; q < count; ++q) {
          const std::size_t u = first + i0 + q;
          source_item(u, row, items[q]);
          items[q].F0 = &stored[(i0 + q) * 2 * L];
          items[q].F1 = items[q].F0 + L;
          items[q].bounded = type_unit_[u] != 0;
        }
        if (laned_ && (scratch.table_round != round || scratch.table_block != k)) {
          fill_lane_table(items, count, scratch);
          scratch.table_round = round;
          scratch.table_block = k;
        }
        // Shares by block and ancestor group, each block's on lines of its own.
        logdouble* shares = group_shares_.data() + k * ng_ * tb;
        for (int s = s0; s < s1; ++s) {
          logdouble term[block];
          ancestor_terms(items, count, s, scratch, term);
          for (int q = 0; q < count; ++q) shares[s * tb + q] = group_share(term[q], s);
        }
        if (block_done_[k].fetch_add(s1 - s0, std::memory_order_acq_rel) + (s1 - s0) != ng_) return;
        logdouble* row_shares = scratch.groups.data();
        for (int q = 0; q < count; ++q) {
          for (int h = 0; h < ng_; ++h) row_shares[h] = shares[h * tb + q];
          const logdouble total = item_total(row_shares);
          slot->terms[i0 + q] = total.exponent + std::log(total.scale);
        }
      };
    } else {
      if (keep_factors_) slot->factors.resize(2 * n * L);
      task = [&](std::size_t k, int thread) {
        const std::size_t i0 = k * tb;
        const int count = static_cast<int>(std::min<std::size_t>(tb, n - i0));
        score_items(count, scratch_[thread], row.m0, [&](int q, Item& item, LocusFactors* factors) {
          const std::size_t u = first + i0 + q;
          for (std::size_t l = 0; l < L; ++l) {
            factors[l] = source_locus_factors(N, d, row.mut1, row.rec0, row.rec1,
                                              own_freq_[u * L + l],
                                              pool[l][profile_[u * L + l]]);
          }
          source_item(u, row, item);
          return &unique_[u * L];
        }, [&](int q, const Item& item, double term) {
          if (keep_factors_) {
            double* kept = &slot->factors[(i0 + q) * 2 * L];
            std::copy(item.F0, item.F0 + L, kept);
            std::copy(item.F1, item.F1 + L, kept + L);
          }
          slot->terms[i0 + q] = term;
        });
      };
    }
    if (!early) {
      run(tasks, n * S_, task);
    } else {
      // Under a test the blocks are scored in order and the test is tried
      // each time more leading blocks are done. The bounds of the group's
      // unscored types are summed from the end, so that the remainder is
      // always one suffix of them.
      bound.pending = 0.0;
      bound.pending_abs = 0.0;
      for (int h = g + 1; h < ng_; ++h) {
        if (current[h] != nullptr) continue;
        for (std::size_t u = offset_[h]; u < offset_[h + 1]; ++u) {
          const double y = type_bound_[u] * count_[u];
          bound.pending += y;
          bound.pending_abs += std::fabs(y);
        }
      }
      suffix_.assign(2 * (n + 1), 0.0);
      for (std::size_t i = n; i-- > 0;) {
        const double y = type_bound_[first + i] * count_[first + i];
        suffix_[2 * i] = suffix_[2 * (i + 1)] + y;
        suffix_[2 * i + 1] = suffix_[2 * (i + 1) + 1] + std::fabs(y);
      }
      std::size_t known = 0;
      auto absorb = [&](std::size_t i1) {
        for (; known < i1; ++known) bound.add_known(slot->terms[known] * count_[first + known]);
        bound.rest = suffix_[2 * i1];
        bound.rest_abs = suffix_[2 * i1 + 1];
      };
      const bool whole = run_ordered(tasks, n * S_, task, [&](std::size_t done) {
        const std::size_t i1 = std::min(n, done / per_block * tb);
        absorb(i1);
        return i1 < n && bound.settle(*test);
      });
      if (!whole) return std::numeric_limits<double>::quiet_NaN();
      absorb(n);
    }
    bound.rest = 0.0;
    bound.rest_abs = 0.0;
    if (per_block > 1) slot->factors.swap(pending_factors_[g]);
    slot->weighted = 0.0;
    slot->weighted_abs = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = slot->terms[i] * count_[first + i];
      slot->weighted += x;
      slot->weighted_abs += std::fabs(x);
    }
    slot->key = keys_[g];
    slot->stamp = ++clock_;
    slot->valid = true;
    current[g] = slot;
  }
  // The total is summed in group and type order. A state's slot is never
  // refilled while it is the state, so up to the first group whose slot is
  // not the state's the partial sum is the state's, operation for operation.
  int same = 0;
  while (same < ng_ && current[same] == state_[same]) ++same;
  std::copy(state_prefix_.begin(), state_prefix_.begin() + same + 1, prefix_.begin());
  double total = prefix_[same];
  for (int g = same; g < ng_; ++g) {
    const std::size_t first = offset_[g];
    const std::vector<double>& terms = current[g]->terms;
    for (std::size_t i = 0; i < terms.size(); ++i) total += terms[i] * count_[first + i];
    prefix_[g + 1] = total;
  }
  return 0.0 + total;
}

// Source type u as an evaluated profile under its group's row, all but its
// factors.
void FastEvaluator::source_item(std::size_t u, const GroupRow& row, Item& item) const {
  const std::size_t L = L_;
  item.weights = row.weights.data();
  item.profile = &profile_[u * L];
  item.patterns = patterned_ ? &match_codes_[static_cast<std::size_t>(type_row_[u]) * S_] : nullptr;
  item.codes = laned_ ? &type_code_[u * L] : nullptr;
  item.self = static_cast<int>(u);
}

// Human h as an evaluated profile under one group's row and allele pool:
// fills its locus factors x and the item, and returns its flags of alleles
// scored by the mutation probability alone.
const unsigned char* FastEvaluator::human_item(std::size_t h, const GroupRow& row,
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
// loaded once for all of them; two humans at a time keep enough additions
// in flight. Each lane forms the very sum that score_block forms.
void FastEvaluator::human_values_by_code(const ModelParameters& p, std::vector<double>& values) {
  const std::size_t L = L_;
  const std::size_t K = human_row_.size();
  const std::size_t leaves = std::size_t(1) << L_;
  const int Q = tree_block;
  static_assert(2 * tree_block <= block, "two humans' items fit a block's scratch");
  interrupt_poller poller;
  poller.poll();
  for (int g = 0; g < ng_; ++g) group_row(g, p, group_rows_[g]);
  // A unit is one human under at most Q groups' parameters.
  const std::size_t chunks = (ng_ + Q - 1) / Q;
  const std::size_t units = K * chunks;
  const std::size_t per_task = 4;
  run((units + per_task - 1) / per_task, K * S_ * ng_, [&](std::size_t k, int thread) {
    Scratch& scratch = scratch_[thread];
    const std::size_t end = std::min(units, (k + 1) * per_task);
    for (std::size_t u0 = k * per_task; u0 < end; u0 += 2) {
      const int sets = static_cast<int>(std::min<std::size_t>(2, end - u0));
      Item items[2][tree_block];
      std::size_t human[2];
      int g0[2], count[2];
      LocusFactors x[max_loci_on_stack];
      for (int e = 0; e < sets; ++e) {
        human[e] = (u0 + e) / chunks;
        g0[e] = static_cast<int>((u0 + e) % chunks) * Q;
        count[e] = std::min(Q, ng_ - g0[e]);
        const std::size_t h = human[e];
        for (int q = 0; q < count[e]; ++q) {
          const GroupRow& row = group_rows_[g0[e] + q];
          Item& item = items[e][q];
          const unsigned char* flagged = human_item(h, row, p.b[g0[e] + q], x, item);
          const std::size_t slot = static_cast<std::size_t>(e * Q + q) * L;
          fill_item(item, &scratch.F0[slot], &scratch.F1[slot], x, flagged, row.m0);
        }
      }
      for (int s = 0; s < ng_; ++s) {
        const std::size_t first = offset_[s];
        const std::size_t n = offset_[s + 1] - first;
        logdouble term[2][tree_block];
        if (n * L > 2 * leaves) {
          // Units whose trees are not all plain take the general path
          // first, as it uses the first tree area for its own scratch.
          bool plain[2];
          for (int e = 0; e < sets; ++e) {
            plain[e] = plain_trees_ok(items[e], count[e], s);
            if (!plain[e]) checked_tree_terms(items[e], count[e], s, scratch, term[e]);
          }
          const double* trees[2];
          const std::uint8_t* codes[2];
          int which[2];
          int m = 0;
          for (int e = 0; e < sets; ++e) {
            if (!plain[e]) continue;
            double* tree = scratch.tree_scale.data() + m * Q * leaves;
            plain_tree_block(items[e], count[e], s, scratch, tree);
            trees[m] = tree;
            codes[m] = items[e][0].patterns + first;
            which[m++] = e;
          }
          if (m > 0) {
            double totals[2 * tree_block];
            kernels::shared_code_sums(trees, codes, m, count_.data() + first, n, totals);
            for (int i = 0; i < m; ++i) {
              for (int q = 0; q < count[which[i]]; ++q) {
                term[which[i]][q] = plain_total(totals[i * Q + q]);
              }
            }
          }
        } else {
          for (int e = 0; e < sets; ++e) {
            for (int q = 0; q < count[e]; ++q) term[e][q] = direct_sum(items[e][q], s, scratch);
          }
        }
        for (int e = 0; e < sets; ++e) {
          for (int q = 0; q < count[e]; ++q) {
            scratch.groups[static_cast<std::size_t>(e * Q + q) * ng_ + s] =
                group_share(term[e][q], s);
          }
        }
      }
      for (int e = 0; e < sets; ++e) {
        for (int q = 0; q < count[e]; ++q) {
          const logdouble total =
              item_total(&scratch.groups[static_cast<std::size_t>(e * Q + q) * ng_]);
          values[human[e] * ng_ + g0[e] + q] = total.exponent + std::log(total.scale);
        }
      }
    }
  });
}

// The humans' likelihoods one group's parameters at a time, blocks of
// humans as evaluated profiles.
void FastEvaluator::human_values_by_group(const ModelParameters& p, std::vector<double>& values) {
  const std::size_t K = human_row_.size();
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    group_row(g, p, row_);
    const GroupRow& row = row_;
    const std::vector<std::vector<double>>& pool = p.b[g];
    const std::size_t tb = task_items_;
    const std::size_t blocks = (K + tb - 1) / tb;
    run(blocks, K * S_, [&](std::size_t k, int thread) {
      const std::size_t k0 = k * tb;
      const int count = static_cast<int>(std::min<std::size_t>(tb, K - k0));
      score_items(count, scratch_[thread], row.m0, [&](int q, Item& item, LocusFactors* factors) {
        return human_item(k0 + q, row, pool, factors, item);
      }, [&](int q, const Item&, double term) { values[(k0 + q) * ng_ + g] = term; });
    });
  }
}

Rcpp::NumericMatrix FastEvaluator::human_loglik(const ModelParameters& p) {
  const std::size_t K = human_row_.size();
  const int H = static_cast<int>(human_of_.size());
  Rcpp::NumericMatrix result = checked::zero_matrix(H, ng_);
  std::vector<double> values(K * ng_, 0.0);
  if (patterned_) {
    human_values_by_code(p, values);
  } else {
    human_values_by_group(p, values);
  }
  for (int h = 0; h < H; ++h) {
    for (int g = 0; g < ng_; ++g) {
      checked::set(result, h, g, values[static_cast<std::size_t>(human_of_[h]) * ng_ + g]);
    }
  }
  return result;
}
