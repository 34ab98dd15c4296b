#include "island_fast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "interrupts.h"

namespace {

// A group of fewer blocks of evaluated types than this many per thread
// leaves threads idle at the end of its round unless its blocks are split
// by ancestor group: the round ends when its slowest thread ends its last
// task, so the tasks near the end should be short. With 4, the 40-locus
// example's split tasks still took about 30 us and 15 threads waited for
// the last of them; with 8 its proposals took a few per cent less.
const std::size_t blocks_per_thread = 8;

// A row of the allele pool costs one multiplication and one addition per
// allele and group; below this many it is formed on the calling thread.
const double parallel_pool_work = 2e4;
// Alleles of one locus per task of a split pool row.
const std::size_t pool_chunk = 256;

}  // namespace

FastEvaluator::FastEvaluator(Island& model, const WorkerSource& workers, bool early_rejection)
    : model_(model),
      rejects_early_(early_rejection),
      tables_(model),
      types_(tables_.types),
      ng_(types_.ng),
      L_(types_.L),
      S_(types_.S),
      scorer_(tables_),
      bounds_(tables_),
      cache_(ng_),
      workers_(workers, L_),
      humans_(tables_, scorer_) {
  prepare();
}

void FastEvaluator::prepare() {
  const Island& model = model_;
  // Under a test the bounds form every type's factors anyway, and the
  // scoring takes them from there: a task then reads a few lines of them
  // instead of the pool row at every locus and copying the factors into
  // the slot, lines that other threads wrote.
  factored_.assign(ng_, bounds_.keep_factors() ? 1 : 0);
  if (bounds_.keep_factors()) bounds_.keep_pending_factors();
  fine_ = bounds_.keep_factors() && workers_.size() > 1;
  if (fine_) {
    std::size_t largest = 0;
    for (int g = 0; g < ng_; ++g) {
      largest = std::max(largest, types_.offset[g + 1] - types_.offset[g]);
    }
    const std::size_t task_items = scorer_.task_items();
    const std::size_t split = std::min((largest + task_items - 1) / task_items,
                                       blocks_per_thread * workers_.size());
    group_shares_.assign(split * task_items * ng_, logdouble());
    block_done_ = std::vector<std::atomic<int>>(split);
  }
  // Every group's pool row has the same alleles at each locus.
  std::size_t pool_alleles_total = 0;
  if (ng_ > 0) {
    for (const std::vector<double>& a : model.allele_freq[0]) pool_alleles_total += a.size();
  }
  // Work is counted per locus of a type.
  row_work_ = pool_alleles_total * static_cast<std::size_t>(ng_) / std::max(L_, 1);
  if (workers_.size() > 1 &&
      static_cast<double>(pool_alleles_total) * ng_ >= parallel_pool_work) {
    freq_by_allele_ = freq_by_allele(model.allele_freq, ng_);
    for (std::size_t l = 0; l < model.allele_freq[0].size(); ++l) {
      const std::size_t A = model.allele_freq[0][l].size();
      for (std::size_t a = 0; a < A; a += pool_chunk) {
        allele_chunks_.push_back({l, a, std::min(A, a + pool_chunk)});
      }
    }
  }
  row_task_ = [this](std::size_t k, int) {
    const AlleleChunk& c = allele_chunks_[k];
    pool_alleles(model_.allele_freq, pool_weights_.data(), ng_, c.locus, c.first, c.last,
                 unformed_loci_[c.locus]);
  };
  bounds_.set_block(scorer_.task_items());
  row_.weights.assign(ng_, 0.0);
  group_pending_.assign(2 * static_cast<std::size_t>(ng_), 0.0);
  scratch_.assign(workers_.size(), scorer_.make_scratch());
}

// A large row is formed by chunks of alleles on the workers; a proposal's
// row, in the round of its bounds, which then does not wait for it.
void FastEvaluator::pool_row(const PlainMatrix& migration, int g,
                             std::vector<std::vector<double>>& row) {
  if (allele_chunks_.empty()) {
    pool_row_of(model_.allele_freq, migration, g, pool_weights_, row);
    return;
  }
  form_row();
  pool_weights_.resize(ng_);
  for (int s = 0; s < ng_; ++s) pool_weights_[s] = migration(g, s);
  size_pool_row(model_.allele_freq, g, row);
  unformed_loci_.resize(row.size());
  for (std::size_t l = 0; l < row.size(); ++l) unformed_loci_[l] = row[l].data();
  unformed_ = g;
}

void FastEvaluator::form_row() {
  if (unformed_ < 0) return;
  workers_.run(allele_chunks_.size(), row_task_);
  unformed_ = -1;
}

std::size_t FastEvaluator::tasks_per_block(int g) const {
  if (!fine_) return 1;
  const std::size_t n = types_.offset[g + 1] - types_.offset[g];
  const std::size_t task_items = scorer_.task_items();
  const std::size_t blocks = (n + task_items - 1) / task_items;
  const std::size_t wanted = blocks_per_thread * static_cast<std::size_t>(workers_.size());
  if (blocks == 0 || blocks >= wanted) return 1;
  return std::min<std::size_t>(ng_, (wanted + blocks - 1) / blocks);
}

double FastEvaluator::source_loglik(const ModelParameters& p, AcceptanceTest* test) {
  cache_.look_up(p);
  // The proposal's acceptance test, settled as soon as the terms scored so
  // far and bounds on the others prove it.
  RejectionBound bound;
  if (!(test != nullptr && rejects_early_ && bounds_.hold())) test = nullptr;
  if (test == nullptr) form_row();
  if (test != nullptr && bound_all(p, *test, bound)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    if (cache_.current(g) != nullptr) continue;
    if (!score_group(g, p, test, bound)) return std::numeric_limits<double>::quiet_NaN();
  }
  return cache_.total(types_.offset, types_.count);
}

bool FastEvaluator::bound_all(const ModelParameters& p, AcceptanceTest& test,
                              RejectionBound& bound) {
  changed_.clear();
  for (int g = 0; g < ng_; ++g) {
    if (cache_.current(g) == nullptr) changed_.push_back(g);
  }
  RowInRound row;
  if (unformed_ >= 0) {
    row.g = unformed_;
    row.by_allele = &freq_by_allele_;
    row.weights = pool_weights_.data();
    row.tasks = allele_chunks_.size();
    row.work = row_work_;
    row.task = &row_task_;
  }
  bounds_.type_bounds(changed_, p, cache_.state(), factored_, row, workers_, scratch_);
  unformed_ = -1;
  const std::size_t block = scorer_.task_items();
  for (int g = 0; g < ng_; ++g) {
    const Slot* current = cache_.current(g);
    if (current != nullptr) {
      bound.known += current->weighted;
      bound.known_abs += current->weighted_abs;
    } else {
      double pending = 0.0, pending_abs = 0.0;
      for (std::size_t u = types_.offset[g]; u < types_.offset[g + 1]; u += block) {
        pending += bounds_.block_sum(u);
        pending_abs += bounds_.block_sum_abs(u);
      }
      group_pending_[2 * g] = pending;
      group_pending_[2 * g + 1] = pending_abs;
      bound.pending += pending;
      bound.pending_abs += pending_abs;
    }
  }
  return bound.settle(test);
}

// The group's rows changed: its types are scored again.
bool FastEvaluator::score_group(int g, const ModelParameters& p, AcceptanceTest* test,
                                RejectionBound& bound) {
  GroupJob job;
  job.g = g;
  job.slot = cache_.claim(g);
  job.first = types_.offset[g];
  job.n = types_.offset[g + 1] - job.first;
  row_.fill(g, ng_, p);
  job.row = &row_;
  job.pool = &p.b[g];
  // Every entry is written before the slot is valid again.
  job.slot->terms.resize(job.n);
  job.tb = scorer_.task_items();
  job.blocks = (job.n + job.tb - 1) / job.tb;
  // Blocks are split only under a test, whose bounds have formed the
  // factors: a whole evaluation runs each group in one round.
  job.per_block = test != nullptr ? tasks_per_block(g) : 1;
  const bool stored = test != nullptr && factored_[g] != 0;
  job.stored = stored ? &bounds_.pending_factors(g) : &job.slot->factors;
  job.round = 0;
  std::function<void(std::size_t, int)> task;
  if (job.per_block > 1) {
    job.round = ++rounds_;
    for (std::size_t k = 0; k < job.blocks; ++k) {
      block_done_[k].store(0, std::memory_order_relaxed);
    }
    task = [&](std::size_t t, int thread) { split_task(job, t, thread); };
  } else if (stored) {
    task = [&](std::size_t k, int thread) { stored_task(job, k, thread); };
  } else {
    if (bounds_.keep_factors()) job.slot->factors.resize(2 * job.n * L_);
    task = [&](std::size_t k, int thread) { whole_task(job, k, thread); };
  }
  const std::size_t tasks = job.blocks * job.per_block;
  if (test == nullptr) {
    workers_.run(tasks, job.n * S_, task);
  } else if (!run_under_test(job, task, *test, bound)) {
    return false;
  }
  bound.rest = 0.0;
  bound.rest_abs = 0.0;
  if (stored) job.slot->factors.swap(bounds_.pending_factors(g));
  if (test == nullptr) {
    cache_.store(g, job.slot, types_.count, job.first);
  } else {
    cache_.store(g, job.slot, weighted_, weighted_abs_);
  }
  return true;
}

// Under a test the blocks are scored in order and the test is tried each
// time more leading blocks are done. The bounds of the group's unscored
// types are summed from the end, so that the remainder is always one
// suffix of them.
bool FastEvaluator::run_under_test(const GroupJob& job,
                                   const std::function<void(std::size_t, int)>& task,
                                   AcceptanceTest& test, RejectionBound& bound) {
  const std::size_t first = job.first, n = job.n;
  const std::vector<double>& count = types_.count;
  bound.pending = 0.0;
  bound.pending_abs = 0.0;
  // The bounds allow the sums in any grouping: each group's was formed
  // once, by bound_all.
  for (int h = job.g + 1; h < ng_; ++h) {
    if (cache_.current(h) != nullptr) continue;
    bound.pending += group_pending_[2 * h];
    bound.pending_abs += group_pending_[2 * h + 1];
  }
  // By blocks: the test is tried only when whole leading blocks are done.
  const std::size_t blocks = job.blocks, tb = job.tb;
  suffix_.assign(2 * (blocks + 1), 0.0);
  for (std::size_t k = blocks; k-- > 0;) {
    suffix_[2 * k] = suffix_[2 * (k + 1)] + bounds_.block_sum(first + k * tb);
    suffix_[2 * k + 1] = suffix_[2 * (k + 1) + 1] + bounds_.block_sum_abs(first + k * tb);
  }
  // The slot's weighted sums are formed on the way, while the workers
  // score the later blocks, in the order in which store() forms them.
  std::size_t known = 0;
  weighted_ = 0.0;
  weighted_abs_ = 0.0;
  auto absorb = [&](std::size_t i1) {
    for (; known < i1; ++known) {
      const double x = job.slot->terms[known] * count[first + known];
      bound.add_known(x);
      weighted_ += x;
      weighted_abs_ += std::fabs(x);
    }
    const std::size_t k1 = (i1 + tb - 1) / tb;  // i1 is n or ends a block
    bound.rest = suffix_[2 * k1];
    bound.rest_abs = suffix_[2 * k1 + 1];
  };
  const bool whole = workers_.run_ordered(job.blocks * job.per_block, n * S_, task,
                                          [&](std::size_t done) {
    const std::size_t i1 = std::min(n, done / job.per_block * job.tb);
    absorb(i1);
    return i1 < n && bound.settle(test);
  });
  if (!whole) return false;
  absorb(n);
  return true;
}

// The items of the job's block k, with the factors that type_bounds formed
// once for all of the block's tasks; returns how many.
int FastEvaluator::stored_items(const GroupJob& job, std::size_t k, Item* items) const {
  const std::size_t L = L_;
  const std::size_t i0 = k * job.tb;
  const int count = static_cast<int>(std::min<std::size_t>(job.tb, job.n - i0));
  const std::vector<double>& stored = *job.stored;
  for (int q = 0; q < count; ++q) {
    const std::size_t u = job.first + i0 + q;
    scorer_.source_item(u, *job.row, items[q]);
    items[q].F0 = &stored[(i0 + q) * 2 * L];
    items[q].F1 = items[q].F0 + L;
    items[q].bounded = bounds_.unit(u);
  }
  return count;
}

void FastEvaluator::split_task(const GroupJob& job, std::size_t t, int thread) {
  const std::size_t tb = job.tb;
  const std::size_t k = t / job.per_block;
  const std::size_t j = t % job.per_block;
  const int s0 = static_cast<int>(j * ng_ / job.per_block);
  const int s1 = static_cast<int>((j + 1) * ng_ / job.per_block);
  const std::size_t i0 = k * tb;
  Scratch& scratch = scratch_[thread];
  Item items[FastScorer::block];
  const int count = stored_items(job, k, items);
  if (tables_.lanes.used && (scratch.table_round != job.round || scratch.table_block != k)) {
    scorer_.fill_lane_table(items, count, scratch);
    scratch.table_round = job.round;
    scratch.table_block = k;
  }
  // Shares by block and ancestor group, each block's on lines of its own.
  logdouble* shares = group_shares_.data() + k * ng_ * tb;
  for (int s = s0; s < s1; ++s) {
    logdouble term[FastScorer::block];
    scorer_.ancestor_terms(items, count, s, scratch, term);
    for (int q = 0; q < count; ++q) shares[s * tb + q] = scorer_.group_share(term[q], s);
  }
  if (block_done_[k].fetch_add(s1 - s0, std::memory_order_acq_rel) + (s1 - s0) != ng_) return;
  logdouble* row_shares = scratch.groups.data();
  for (int q = 0; q < count; ++q) {
    for (int h = 0; h < ng_; ++h) row_shares[h] = shares[h * tb + q];
    const logdouble total = scorer_.item_total(row_shares);
    job.slot->terms[i0 + q] = total.exponent + std::log(total.scale);
  }
}

// A block against all ancestor groups, as whole_task scores it, with the
// types' factors that type_bounds formed.
void FastEvaluator::stored_task(const GroupJob& job, std::size_t k, int thread) {
  const std::size_t i0 = k * job.tb;
  Item items[FastScorer::block];
  const int count = stored_items(job, k, items);
  logdouble out[FastScorer::block];
  scorer_.score_block(items, count, scratch_[thread], out);
  for (int q = 0; q < count; ++q) job.slot->terms[i0 + q] = out[q].exponent + std::log(out[q].scale);
}

void FastEvaluator::whole_task(const GroupJob& job, std::size_t k, int thread) {
  const std::size_t L = L_;
  const std::size_t i0 = k * job.tb;
  const int count = static_cast<int>(std::min<std::size_t>(job.tb, job.n - i0));
  const GroupRow& row = *job.row;
  const int N = types_.group_size[job.g];
  const double d = row.weights[job.g];
  const std::vector<std::vector<double>>& pool = *job.pool;
  const bool keep = bounds_.keep_factors();
  scorer_.score_items(count, scratch_[thread], row.m0, [&](int q, Item& item, LocusFactors* factors) {
    const std::size_t u = job.first + i0 + q;
    for (std::size_t l = 0; l < L; ++l) {
      factors[l] = source_locus_factors(N, d, row.mut1, row.rec0, row.rec1,
                                        types_.own_freq[u * L + l],
                                        pool[l][types_.profile[u * L + l]]);
    }
    scorer_.source_item(u, row, item);
    return &types_.unique[u * L];
  }, [&](int q, const Item& item, double term) {
    if (keep) {
      double* kept = &job.slot->factors[(i0 + q) * 2 * L];
      std::copy(item.F0, item.F0 + L, kept);
      std::copy(item.F1, item.F1 + L, kept + L);
    }
    job.slot->terms[i0 + q] = term;
  });
}
