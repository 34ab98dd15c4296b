// The fast evaluator's worker threads: a parallel section runs on them only
// when its work (in factor multiplications) pays for it. They are a pool of
// the evaluator's own or a lane of a pool that several evaluators share.
#ifndef TARNWICK_ISLAND_FAST_WORKERS_H
#define TARNWICK_ISLAND_FAST_WORKERS_H

#include <cstddef>
#include <functional>
#include <memory>

#include "thread_pool.h"

class Workers {
 public:
  Workers(int threads, int loci)
      : own_(std::make_unique<ThreadPool>(threads)), pool_(*own_), lane_(0), loci_(loci) {}
  // Lane `lane` of a shared pool, which outlives the evaluator.
  Workers(ThreadPool& shared, int lane, int loci) : pool_(shared), lane_(lane), loci_(loci) {}

  // Threads that may run one round's tasks at once, each with its own
  // number below this.
  int size() const { return pool_.size(); }

  // task(i, thread) for i < count, on the workers when `work` times the
  // loci is large enough, else in order on the calling thread.
  void run(std::size_t count, std::size_t work,
           const std::function<void(std::size_t, int)>& task) {
    if (parallel(work)) {
      pool_.run(count, task, lane_);
    } else {
      for (std::size_t i = 0; i < count; ++i) task(i, 0);
    }
  }

  // The same whatever the work.
  void run(std::size_t count, const std::function<void(std::size_t, int)>& task) {
    pool_.run(count, task, lane_);
  }

  // As run(), trying progress(n) as the first n tasks are done (see
  // ThreadPool::run_ordered); false when progress stopped the run.
  bool run_ordered(std::size_t count, std::size_t work,
                   const std::function<void(std::size_t, int)>& task,
                   const std::function<bool(std::size_t)>& progress) {
    if (parallel(work)) return pool_.run_ordered(count, task, progress, lane_);
    return ThreadPool::run_in_order(count, task, progress);
  }

 private:
  // Below this many factor multiplications a parallel section costs more
  // than it saves.
  bool parallel(std::size_t work) const {
    return pool_.size() > 1 && static_cast<double>(work) * loci_ >= 2e5;
  }

  std::unique_ptr<ThreadPool> own_;
  ThreadPool& pool_;
  int lane_;
  int loci_;
};

#endif
