// The fast evaluator's worker threads: a parallel section runs on them only
// when its work (in factor multiplications) pays for it. They are a pool of
// the evaluator's own or a lane of a pool that several evaluators share.
#ifndef TARNWICK_ISLAND_FAST_WORKERS_H
#define TARNWICK_ISLAND_FAST_WORKERS_H

#include <cstddef>
#include <functional>
#include <memory>

#include "thread_pool.h"

// Where an evaluator's threads come from: a pool of its own of `threads`,
// or lane `lane` of `shared`, a pool that outlives the evaluator.
struct WorkerSource {
  int threads = 1;
  ThreadPool* shared = nullptr;
  int lane = 0;
};

class Workers {
 public:
  Workers(const WorkerSource& source, int loci)
      : own_(source.shared ? nullptr : std::make_unique<ThreadPool>(source.threads)),
        pool_(source.shared ? *source.shared : *own_),
        lane_(source.shared ? source.lane : 0),
        loci_(loci) {}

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
