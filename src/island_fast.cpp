#include "island_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "checked.h"
#include "interrupts.h"

namespace {

// Below this many factor multiplications a parallel section costs more than
// it saves.
const double parallel_work = 2e5;

// Match codes are tabled (one byte per pair) up to this many loci.
const int max_patterned_loci = 8;

bool in_unit_interval(double f) { return f >= 0.0 && f <= 1.0; }

// sum() of the scores of one ancestor group, with exp() skipped where its
// value is exactly known: exp(0) = 1 and exp(-inf) = 0.
logdouble fast_sum(const double* scale, const double* exponent, std::size_t n) {
  if (n == 0) return logdouble::zero();
  double top = exponent[0];
  for (std::size_t k = 1; k < n; ++k) {
    if (exponent[k] > top) top = exponent[k];
  }
  if (top < -std::numeric_limits<double>::max()) return logdouble::zero();
  const double minus_infinity = -std::numeric_limits<double>::infinity();
  double total = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = exponent[k] - top;
    const double e = x == 0.0 ? 1.0 : x == minus_infinity ? 0.0 : std::exp(x);
    total += e * scale[k];
  }
  if (total > 1e64 || total < 1e-64) return logdouble(1.0, top + std::log(total));
  return logdouble(total, top);
}

}  // namespace

FastEvaluator::FastEvaluator(Island& model, int threads)
    : model_(model),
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
  if (patterned_) {
    check_table_size(static_cast<double>(S_) * S_ + static_cast<double>(H) * S_,
                     "the fast evaluator's tables of allele match codes");
  }
  std::size_t largest = 0;
  for (int g = 0; g < ng_; ++g) largest = std::max(largest, offset_[g + 1] - offset_[g]);
  profile_by_locus_.assign(S_ * L, 0);
  for (std::size_t u = 0; u < S_; ++u) {
    for (std::size_t l = 0; l < L; ++l) profile_by_locus_[l * S_ + u] = profile_[u * L + l];
  }
  max_count_.assign(ng_, 0.0);
  for (int g = 0; g < ng_; ++g) {
    for (std::size_t u = offset_[g]; u < offset_[g + 1]; ++u) {
      max_count_[g] = std::max(max_count_[g], count_[u]);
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

  slots_.assign(2 * static_cast<std::size_t>(ng_), Slot());
  key_.reserve(ng_ + 4);
  current_.assign(ng_, nullptr);
  row_.weights.assign(ng_, 0.0);
  scratch_.assign(pool_.size(), Scratch());
  for (Scratch& s : scratch_) {
    s.scale.assign(largest, 0.0);
    s.exponent.assign(largest, 0.0);
    if (patterned_) {
      s.tree_scale.assign(block * (std::size_t(1) << L_), 0.0);
      s.tree_exponent.assign(block * (std::size_t(1) << L_), 0.0);
    }
    s.groups.assign(block * static_cast<std::size_t>(ng_), logdouble());
    s.F0.assign(block * L, 0.0);
    s.F1.assign(block * L, 0.0);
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

// The same tree in plain arithmetic, when that is provably the same: with
// factors in [0, 1] no node exceeds its parent, so if every product without
// a zero factor stays above 1e-64 nothing was ever renormalised, and a leaf
// with a zero factor is zero in both forms (its exponent is -inf there and
// it adds nothing to a sum). Returns false, leaving the tree unfinished,
// when the proof does not apply.
bool FastEvaluator::build_plain_tree(const Item& item, int s, double* ts) const {
  const double w = item.weights[s];
  if (!item.bounded || !(w >= 1e-64 && w <= 1.0)) return false;
  double floor = w;
  for (int l = 0; l < L_; ++l) {
    const double f0 = item.F0[l], f1 = item.F1[l];
    const double smallest = f0 == 0.0 ? f1 : f1 == 0.0 ? f0 : std::min(f0, f1);
    if (smallest > 0.0) floor *= smallest;
  }
  if (!(floor >= 1e-60)) return false;
  ts[0] = w;
  for (int l = 0; l < L_; ++l) {
    const std::size_t width = std::size_t(1) << l;
    const double f0 = item.F0[l], f1 = item.F1[l];
    for (std::size_t k = 0; k < width; ++k) ts[width + k] = ts[k] * f1;
    for (std::size_t k = 0; k < width; ++k) ts[k] *= f0;
  }
  return true;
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
      for (int q = 0; q < Q; ++q) t[q] += leaves[q][rows[q][v]] * c;
    }
    if (stop < last) {
      const double c = count_[stop];
      for (int q = 0; q < Q; ++q) {
        const double ce = stop == self[q] ? c - std::min(1.0, c) : c;
        t[q] += leaves[q][rows[q][stop]] * ce;
      }
      v = stop + 1;
    }
  }
  for (int q = 0; q < Q; ++q) totals[q] = t[q];
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// The same with AVX2 where the processor has it: its multiplication is the
// same IEEE operation, so every lane's product is the same to the last bit.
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

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

// Plain products over the loci for sixteen ancestors at once, each lane
// doing exactly the scalar sequence p = p x (match ? f1 : f0) in locus
// order, without renormalising. `other` points at the ancestors' alleles of
// locus 0; locus l lies at other + l * stride.
void sixteen_products(double w, const int* profile, const double* F0, const double* F1,
                      std::size_t L, const int* other, std::size_t stride, double* p) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2) {
    sixteen_products_avx2(w, profile, F0, F1, L, other, stride, p);
    return;
  }
#endif
#if defined(__SSE2__)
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
#else
  for (int k = 0; k < 16; ++k) p[k] = w;
  for (std::size_t l = 0; l < L; ++l) {
    const int* row = other + l * stride;
    for (int k = 0; k < 16; ++k) p[k] *= row[k] == profile[l] ? F1[l] : F0[l];
  }
#endif
}

}  // namespace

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
      sixteen_products(w, item.profile, item.F0, item.F1, L, &profile_by_locus_[first + j0],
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

void FastEvaluator::score_block(const Item* items, int count, Scratch& scratch,
                                logdouble* out) const {
  const std::size_t leaves = std::size_t(1) << (patterned_ ? L_ : 0);
  const std::size_t L = L_;
  for (int s = 0; s < ng_; ++s) {
    const std::size_t n = offset_[s + 1] - offset_[s];
    logdouble term[block];
    if (patterned_ && n * L > 2 * leaves) {
      bool all_plain = max_count_[s] <= 1e60;
      const double* leaf[block];
      for (int q = 0; q < count && all_plain; ++q) {
        double* ts = &scratch.tree_scale[q * leaves];
        all_plain = build_plain_tree(items[q], s, ts);
        leaf[q] = ts;
      }
      if (all_plain) {
        double totals[block];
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
    F1[l] = flagged[l] ? m0 : x[l].match;
    F0[l] = flagged[l] ? m0 : x[l].mismatch;
    bounded = bounded && in_unit_interval(F1[l]) && in_unit_interval(F0[l]);
  }
  item.F0 = F0;
  item.F1 = F1;
  item.bounded = bounded;
}

double FastEvaluator::source_loglik(const ModelParameters& p) {
  const std::size_t L = L_;
  std::vector<const Slot*>& current = current_;
  const std::vector<double>& key = key_;
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    group_key(g, p, key_);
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
    group_row(g, p, row_);
    const GroupRow& row = row_;
    const int N = group_size_[g];
    const double d = row.weights[g];
    const std::vector<std::vector<double>>& pool = p.b[g];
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

Rcpp::NumericMatrix FastEvaluator::human_loglik(const ModelParameters& p) {
  const std::size_t L = L_;
  const std::size_t K = human_row_.size();
  const int H = static_cast<int>(human_of_.size());
  Rcpp::NumericMatrix result = checked::zero_matrix(H, ng_);
  std::vector<double> values(K * ng_, 0.0);
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    group_row(g, p, row_);
    const GroupRow& row = row_;
    const std::vector<std::vector<double>>& pool = p.b[g];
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
