#include "island_fast.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "checked.h"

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
    : model_(model), ng_(model.ng), L_(model.nloc), pool_(threads) {
  offset_.assign(ng_ + 1, 0);
  group_size_.assign(ng_, 0);
  for (int g = 0; g < ng_; ++g) {
    offset_[g + 1] = offset_[g] + checked::get(model.group_st_count, g);
    group_size_[g] = checked::get(model.group_isolates, g);
  }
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

  slots_.assign(2 * static_cast<std::size_t>(ng_), Slot());
  scratch_.assign(pool_.size(), Scratch());
  for (Scratch& s : scratch_) {
    s.scale.assign(largest, 0.0);
    s.exponent.assign(largest, 0.0);
    if (patterned_) {
      s.tree_scale.assign(std::size_t(1) << L_, 0.0);
      s.tree_exponent.assign(std::size_t(1) << L_, 0.0);
    }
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

// The scores of every ancestor of group s against one evaluated profile,
// each the product of the ancestor group's weight, one factor per locus and
// the ancestor's count, exactly as the straightforward evaluator forms it.
void FastEvaluator::ancestor_terms(const Item& item, int s, Scratch& scratch) const {
  const std::size_t first = offset_[s];
  const std::size_t n = offset_[s + 1] - first;
  const std::size_t L = L_;
  const double w = item.weights[s];
  double* scale = scratch.scale.data();
  double* exponent = scratch.exponent.data();
  const std::size_t leaves = std::size_t(1) << (patterned_ ? L_ : 0);

  if (patterned_ && n * L > 2 * leaves) {
    // Every ancestor's product is a leaf of the tree of products over the
    // loci in order; building it does each multiplication once per prefix.
    double* ts = scratch.tree_scale.data();
    double* te = scratch.tree_exponent.data();
    const logdouble root = logdouble::from(w);
    ts[0] = root.scale;
    te[0] = root.exponent;
    for (std::size_t l = 0; l < L; ++l) {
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
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t v = first + j;
      const std::uint8_t code = item.patterns[v];
      logdouble t(ts[code], te[code]);
      double c = count_[v];
      if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
      t.multiply(c);
      scale[j] = t.scale;
      exponent[j] = t.exponent;
    }
    return;
  }

  // Factors in [0, 1] never raise the scale, so a product that ends inside
  // the band never left it and renormalisation never fired on the way.
  const bool bounded = item.bounded && w >= 1e-64 && w <= 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t v = first + j;
    logdouble t;
    bool done = false;
    if (patterned_) {
      const unsigned code = item.patterns[v];
      if (bounded) {
        double p = w;
        for (std::size_t l = 0; l < L; ++l) p *= ((code >> l) & 1u) ? item.F1[l] : item.F0[l];
        if (p >= 1e-64) {
          t = logdouble(p, 0.0);
          done = true;
        }
      }
      if (!done) {
        t = logdouble::from(w);
        for (std::size_t l = 0; l < L; ++l) t.multiply(((code >> l) & 1u) ? item.F1[l] : item.F0[l]);
      }
    } else {
      const int* other = &profile_[v * L];
      if (bounded) {
        double p = w;
        for (std::size_t l = 0; l < L; ++l) p *= item.profile[l] == other[l] ? item.F1[l] : item.F0[l];
        if (p >= 1e-64) {
          t = logdouble(p, 0.0);
          done = true;
        }
      }
      if (!done) {
        t = logdouble::from(w);
        for (std::size_t l = 0; l < L; ++l) {
          t.multiply(item.profile[l] == other[l] ? item.F1[l] : item.F0[l]);
        }
      }
    }
    double c = count_[v];
    if (static_cast<int>(v) == item.self) c = c - std::min(1.0, c);
    t.multiply(c);
    scale[j] = t.scale;
    exponent[j] = t.exponent;
  }
}

logdouble FastEvaluator::score(const Item& item, Scratch& scratch) const {
  std::vector<logdouble> groups(ng_);
  for (int s = 0; s < ng_; ++s) {
    ancestor_terms(item, s, scratch);
    logdouble term = fast_sum(scratch.scale.data(), scratch.exponent.data(),
                              offset_[s + 1] - offset_[s]);
    if (group_size_[s] > 0) term.divide(group_size_[s]);
    groups[s] = term;
  }
  return sum(groups);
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

double FastEvaluator::source_loglik(const Rcpp::NumericMatrix& migration, const AlleleTable& b,
                                    const Rcpp::NumericMatrix& mutation,
                                    const Rcpp::NumericMatrix& recombination) {
  const std::size_t L = L_;
  std::vector<const Slot*> current(ng_);
  for (int g = 0; g < ng_; ++g) {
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
    std::vector<double> weights(key.begin(), key.begin() + ng_);
    std::vector<double> F0(n * L), F1(n * L), match(L), mismatch(L);
    std::vector<Item> items(n);
    const double m0 = checked::get(mutation, g, 0);
    for (std::size_t i = 0; i < n; ++i) {
      model_.source_factors(g, static_cast<int>(i), migration, b, mutation, recombination,
                            match, mismatch);
      bool bounded = in_unit_interval(m0);
      for (std::size_t l = 0; l < L; ++l) {
        const bool unique = unique_[(first + i) * L + l];
        F1[i * L + l] = unique ? m0 : match[l];
        F0[i * L + l] = unique ? m0 : mismatch[l];
        bounded = bounded && in_unit_interval(F1[i * L + l]) && in_unit_interval(F0[i * L + l]);
      }
      items[i] = Item{&F0[i * L], &F1[i * L], weights.data(), &profile_[(first + i) * L],
                      patterned_ ? &st_codes_[(first + i) * S_] : nullptr,
                      static_cast<int>(first + i), bounded};
    }
    slot->terms.assign(n, 0.0);
    run(n, n * S_, [&](std::size_t i, int thread) {
      const logdouble r = score(items[i], scratch_[thread]);
      slot->terms[i] = r.exponent + std::log(r.scale);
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
  std::vector<double> F0(K * L), F1(K * L), match(L), mismatch(L), weights(ng_);
  std::vector<Item> items(K);
  for (int g = 0; g < ng_; ++g) {
    for (int s = 0; s < ng_; ++s) weights[s] = checked::get(migration, g, s);
    const double m0 = checked::get(mutation, g, 0);
    for (std::size_t k = 0; k < K; ++k) {
      model_.human_factors(human_row_[k], g, b, mutation, recombination, match, mismatch);
      bool bounded = in_unit_interval(m0);
      for (std::size_t l = 0; l < L; ++l) {
        const bool novel = human_novel_[k * L + l];
        F1[k * L + l] = novel ? m0 : match[l];
        F0[k * L + l] = novel ? m0 : mismatch[l];
        bounded = bounded && in_unit_interval(F1[k * L + l]) && in_unit_interval(F0[k * L + l]);
      }
      items[k] = Item{&F0[k * L], &F1[k * L], weights.data(), &human_profile_[k * L],
                      patterned_ ? &human_codes_[k * S_] : nullptr, -1, bounded};
    }
    run(K, K * S_, [&](std::size_t k, int thread) {
      const logdouble r = score(items[k], scratch_[thread]);
      values[k * ng_ + g] = r.exponent + std::log(r.scale);
    });
  }
  for (int h = 0; h < H; ++h) {
    for (int g = 0; g < ng_; ++g) {
      checked::set(result, h, g, values[static_cast<std::size_t>(human_of_[h]) * ng_ + g]);
    }
  }
  return result;
}
