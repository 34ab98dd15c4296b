#include "island_fast_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Early rejection rests on the bounds below and is used only for models
// within the sizes of their proof.
const double type_epsilon = 1e-5;
const int max_bounded_loci = 1000;
const std::size_t max_bounded_types = 200000;
const double sum_slack = 1e-9;
// Each slot keeps its types' factors up to this many types x loci.
const double max_kept_factors = 1e6;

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

}  // namespace

bool RejectionBound::settle(AcceptanceTest& test) const {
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

RejectionBounds::RejectionBounds(const FastTables& t)
    : types_(t.types),
      ng_(t.types.ng),
      L_(t.types.L),
      S_(t.types.S),
      hold_(L_ <= max_bounded_loci && S_ <= max_bounded_types),
      keep_factors_(hold_ && static_cast<double>(S_) * L_ <= max_kept_factors),
      type_bound_(S_, 0.0),
      block_bound_(2 * S_, 0.0) {}

void RejectionBounds::sum_blocks(std::size_t u0, std::size_t u1) {
  for (std::size_t b = u0; b < u1; b += block_) {
    const std::size_t e = std::min(u1, b + block_);
    double sum = 0.0, sum_abs = 0.0;
    for (std::size_t u = b; u < e; ++u) {
      const double y = type_bound_[u] * types_.count[u];
      sum += y;
      sum_abs += std::fabs(y);
    }
    block_bound_[2 * b] = sum;
    block_bound_[2 * b + 1] = sum_abs;
  }
}

void RejectionBounds::keep_pending_factors() {
  pending_factors_.assign(ng_, std::vector<double>());
  type_unit_.assign(S_, 0);
}

// Group g's share of a round of type_bounds: the bounds it can prove, and
// where its factors go.
RejectionBounds::BoundsJob RejectionBounds::bounds_job(int g, const ModelParameters& p,
                                                  const std::vector<const Slot*>& state,
                                                  bool factored) {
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
  job.old = state[g] != nullptr && state[g]->valid && keep_factors_ ? state[g] : nullptr;
  job.weight_ratio = 0.0;
  if (job.old != nullptr) {
    for (int s = 0; s < ng_; ++s) {
      if (types_.offset[s + 1] > types_.offset[s]) {
        job.weight_ratio =
            std::max(job.weight_ratio, factor_ratio(p.migration(g, s), job.old->key[s]));
      }
    }
  }
  job.provable = job.bounded || job.old != nullptr;
  job.factors = nullptr;
  if (factored) {
    std::vector<double>& stored = pending_factors_[g];
    stored.resize(2 * (types_.offset[g + 1] - types_.offset[g]) * static_cast<std::size_t>(L_));
    job.factors = stored.data();
  }
  return job;
}

void RejectionBounds::type_bounds(const std::vector<int>& groups, const ModelParameters& p,
                                  const std::vector<const Slot*>& state,
                                  const std::vector<unsigned char>& factored,
                                  const RowInRound& row, Workers& workers,
                                  std::vector<Scratch>& scratch) {
  const double infinity = std::numeric_limits<double>::infinity();
  jobs_.clear();
  std::size_t types = 0;
  for (int g : groups) {
    const BoundsJob job = bounds_job(g, p, state, factored[g] != 0);
    if (!job.provable) {
      std::fill(type_bound_.begin() + types_.offset[g],
                type_bound_.begin() + types_.offset[g + 1], infinity);
    }
    if (!job.provable && job.factors == nullptr) {
      sum_blocks(types_.offset[g], types_.offset[g + 1]);
      continue;
    }
    jobs_.push_back(job);
    types += types_.offset[g + 1] - types_.offset[g];
  }
  // A type costs about as much per locus as two hundred factor
  // multiplications (divisions and a logarithm); chunks of types, of all
  // the groups in one round, run on the workers, each with its own scratch.
  // Four chunks or more per thread keep the last ones from running alone
  // while the others wait.
  const std::size_t threads = static_cast<std::size_t>(workers.size());
  // A chunk is whole blocks, whose sums it forms.
  std::size_t chunk = std::clamp<std::size_t>((types + 4 * threads - 1) / (4 * threads), 4, 32);
  chunk = (chunk + block_ - 1) / block_ * block_;
  bound_chunks_.clear();
  for (std::size_t j = 0; j < jobs_.size(); ++j) {
    const std::size_t last = types_.offset[jobs_[j].g + 1];
    for (std::size_t u = types_.offset[jobs_[j].g]; u < last; u += chunk) {
      bound_chunks_.push_back({j, u, std::min(last, u + chunk)});
    }
  }
  const std::size_t L = L_;
  const std::size_t chunks = bound_chunks_.size();
  interleave(row.tasks);
  workers.run(chunks + row.tasks, types * 200 + row.work, [&](std::size_t i, int thread) {
    const std::size_t k = task_order_[i];
    if (k >= chunks) {
      (*row.task)(k - chunks, thread);
      return;
    }
    const BoundChunk& c = bound_chunks_[k];
    const BoundsJob& job = jobs_[c.job];
    const std::size_t first = types_.offset[job.g];
    const int N = types_.group_size[job.g];
    const double d = p.migration(job.g, job.g);
    const double m0 = job.m0;
    const std::vector<std::vector<double>>& pool = p.b[job.g];
    const bool forming = job.g == row.g;  // the row is being written
    double* top = scratch[thread].bounds.data();
    for (std::size_t u = c.first; u < c.last; ++u) {
      // The type's mismatch factors by locus, then its match factors, as
      // fill_item forms them.
      double* F = job.factors != nullptr ? job.factors + (u - first) * 2 * L : top + L;
      bool unit = in_unit_interval(m0);
      for (std::size_t l = 0; l < L; ++l) {
        const LocusFactors x = locus_factors(types_.unique[u * L + l] != 0, m0, [&] {
          const std::size_t a = types_.profile[u * L + l];
          const double b =
              forming ? pool_value(&(*row.by_allele)[l][a * ng_], row.weights, ng_) : pool[l][a];
          return source_locus_factors(N, d, job.mut1, job.rec0, job.rec1,
                                      types_.own_freq[u * L + l], b);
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
    sum_blocks(c.first, c.last);
  });
}

// Each thread claims its own range of a round's tasks first, and the scoring
// rounds give thread r the r-th share of a group's types. So the r-th share
// of each group's chunks, and of the pool row's pieces, is put in the r-th
// share of the round: the thread that forms a type's factors is then the one
// that scores it, and that forms them again at the next proposal, and the
// factors stay in its core's cache.
void RejectionBounds::interleave(std::size_t row_tasks) {
  streams_.clear();
  for (std::size_t k = 0; k < bound_chunks_.size(); ++k) {
    if (k == 0 || bound_chunks_[k].job != bound_chunks_[k - 1].job) streams_.push_back({k, 0, 0});
    ++streams_.back().count;
  }
  if (row_tasks > 0) streams_.push_back({bound_chunks_.size(), row_tasks, 0});
  task_order_.clear();
  const std::size_t total = bound_chunks_.size() + row_tasks;
  for (std::size_t i = 0; i < total; ++i) {
    // The stream furthest behind its share: the least (2 taken + 1) / count.
    Stream* next = nullptr;
    for (Stream& t : streams_) {
      if (t.taken == t.count) continue;
      if (next == nullptr ||
          (2 * t.taken + 1) * next->count < (2 * next->taken + 1) * t.count) {
        next = &t;
      }
    }
    task_order_.push_back(next->first + next->taken);
    ++next->taken;
  }
}
