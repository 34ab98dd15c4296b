// A small pool of worker threads for the likelihood's independent pieces.
// Workers run plain C++ only: they never touch R. Each task writes its own
// result slot, so the outcome does not depend on the number of threads.
#ifndef TARNWICK_THREAD_POOL_H
#define TARNWICK_THREAD_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Waits a moment while spinning, without a system call: a yield per turn
// from fourteen idle workers slows the ones at work by a third.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#else
  std::this_thread::yield();
#endif
}

// Spins until done() or about a millisecond has passed; true if done().
template <class Done>
bool spin_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() > limit) return done();
  }
}

class ThreadPool {
 public:
  // Where the system refuses more threads (a limit on processes or on
  // address space), the pool goes on with the ones it has: results do not
  // depend on their number.
  explicit ThreadPool(int threads) {
    for (int k = 1; k < threads; ++k) {
      try {
        workers_.emplace_back([this, k] { work(k); });
      } catch (const std::exception&) {
        break;
      }
    }
  }

  ~ThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs task(index, thread) for index = 0 .. count - 1, spread over the
  // calling thread and the workers; returns when all are done.
  void run(std::size_t count, const std::function<void(std::size_t, int)>& task) {
    if (workers_.empty() || count < 2) {
      for (std::size_t i = 0; i < count; ++i) task(i, 0);
      return;
    }
    start(count, task, false);
    drain(0, generation_.load());
    wait();
  }

  // As run(), with tasks begun in index order; between its own tasks the
  // calling thread (and only it) calls progress(n) with the number n of
  // leading tasks finished, whenever n has grown. Once progress returns
  // true no further task begins: run_ordered waits for those under way
  // and returns false. It returns true when every task ran. Callers read
  // only the leading tasks that progress was told of.
  bool run_ordered(std::size_t count, const std::function<void(std::size_t, int)>& task,
                   const std::function<bool(std::size_t)>& progress) {
    if (workers_.empty() || count < 2) {
      for (std::size_t i = 0; i < count; ++i) {
        task(i, 0);
        if (i + 1 < count && progress(i + 1)) return false;
      }
      return true;
    }
    start(count, task, true);
    const unsigned long round = generation_.load();
    std::size_t leading = 0;
    bool stopped = false;
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_) break;
      task(i, 0);
      finished_[i].store(round, std::memory_order_release);
      completed_.fetch_add(1);
      const std::size_t before = leading;
      while (leading < count_ &&
             finished_[leading].load(std::memory_order_acquire) == round) {
        ++leading;
      }
      if (leading > before && leading < count_ && progress(leading)) {
        stopped = true;
        // Tasks not yet claimed are given up, and count as completed.
        cancel_.store(true);
        const std::size_t claimed = next_.exchange(count_);
        if (claimed < count_) completed_.fetch_add(count_ - claimed);
        break;
      }
    }
    wait();
    return !stopped;
  }

 private:
  void start(std::size_t count, const std::function<void(std::size_t, int)>& task,
             bool ordered) {
    {
      // A worker still leaving the previous round must be out before the
      // task counter is reset.
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return active_ == 0; });
      if (ordered && finished_capacity_ < count) {
        finished_ = std::vector<std::atomic<unsigned long>>(count);
        for (std::atomic<unsigned long>& f : finished_) f.store(0);
        finished_capacity_ = count;
      }
      task_ = &task;
      count_ = count;
      next_.store(0);
      completed_.store(0);
      cancel_.store(false);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
  }

  void wait() {
    if (spin_until([this] { return completed_.load() == count_; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return completed_.load() == count_; });
  }

  void drain(int thread, unsigned long round) {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_) break;
      if (!cancel_.load()) {
        (*task_)(i, thread);
        if (finished_capacity_ >= count_) {
          finished_[i].store(round, std::memory_order_release);
        }
      }
      if (completed_.fetch_add(1) + 1 == count_) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  void work(int thread) {
    unsigned long seen = 0;
    for (;;) {
      // A new round usually follows within microseconds, so look for it
      // briefly before going to sleep.
      spin_until([this, seen] { return generation_.load() != seen; });
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this, seen] { return generation_.load() != seen; });
        if (stopping_) return;
        seen = generation_.load();
        ++active_;
      }
      drain(thread, seen);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--active_ == 0) idle_.notify_one();
      }
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_, idle_;
  const std::function<void(std::size_t, int)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> completed_{0};
  std::atomic<unsigned long> generation_{0};
  std::atomic<bool> cancel_{false};
  // Round in which each task finished, for run_ordered.
  std::vector<std::atomic<unsigned long>> finished_;
  std::size_t finished_capacity_ = 0;
  int active_ = 0;
  bool stopping_ = false;
};

#endif
