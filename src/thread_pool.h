// A small pool of worker threads for the likelihood's independent pieces.
// Workers run plain C++ only: they never touch R. Each task writes its own
// result slot, so the outcome does not depend on the number of threads.
#ifndef TARNWICK_THREAD_POOL_H
#define TARNWICK_THREAD_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Scratch of one thread on cache lines of its own, so that a thread
// writing its scratch never takes a line from another.
constexpr std::size_t cache_line = 64;

template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > (static_cast<std::size_t>(-1) - cache_line) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = (n * sizeof(T) + cache_line - 1) / cache_line * cache_line;
    return static_cast<T*>(::operator new(bytes, std::align_val_t(cache_line)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(cache_line)); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const LineAllocator<U>&) const noexcept { return false; }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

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

// Rounds of tasks: the calling thread starts a round and takes part in it,
// and the workers join it. Joining takes no lock: fourteen workers taking
// one mutex at every round form a convoy that costs more than short rounds
// do. Tasks are claimed from one counter that also carries the round's
// tag, so a worker late for a round can claim nothing in the next one; the
// mutex serves only threads that sleep.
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
    stopping_.store(true);
    generation_.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
    if (workers_.empty() || count < 2 || count > max_tasks) {
      for (std::size_t i = 0; i < count; ++i) task(i, 0);
      return;
    }
    const std::uint64_t round = start(count, task);
    drain(0, round, &task, count);
    wait(count);
  }

  // As run(), with tasks begun in index order; between its own tasks the
  // calling thread (and only it) calls progress(n) with the number n of
  // leading tasks finished, whenever n has grown. Once progress returns
  // true no further task begins: run_ordered waits for those under way
  // and returns false. It returns true when every task ran. Callers read
  // only the leading tasks that progress was told of.
  bool run_ordered(std::size_t count, const std::function<void(std::size_t, int)>& task,
                   const std::function<bool(std::size_t)>& progress) {
    if (workers_.empty() || count < 2 || count > max_tasks) {
      return run_in_order(count, task, progress);
    }
    if (finished_.size() < count) {
      finished_ = std::vector<std::atomic<std::uint64_t>>(count);
      for (std::atomic<std::uint64_t>& f : finished_) f.store(0);
    }
    const std::uint64_t round = start(count, task);
    std::size_t leading = 0;
    bool stopped = false;
    for (;;) {
      const std::size_t i = claim(round, count);
      if (i == none) break;
      task(i, 0);
      finished_[i].store(round, std::memory_order_release);
      completed_.fetch_add(1);
      const std::size_t before = leading;
      while (leading < count && finished_[leading].load(std::memory_order_acquire) == round) {
        ++leading;
      }
      if (leading > before && leading < count && progress(leading)) {
        stopped = true;
        // Tasks not yet claimed are given up, and count as completed.
        cancel_.store(true);
        const std::uint64_t left = next_.exchange(tagged(round, count));
        const std::size_t claimed = static_cast<std::size_t>(left & index_mask);
        if (claimed < count) completed_.fetch_add(count - claimed);
        break;
      }
    }
    wait(count);
    return !stopped;
  }

  // The same on the calling thread alone.
  static bool run_in_order(std::size_t count, const std::function<void(std::size_t, int)>& task,
                           const std::function<bool(std::size_t)>& progress) {
    for (std::size_t i = 0; i < count; ++i) {
      task(i, 0);
      if (i + 1 < count && progress(i + 1)) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t index_mask = 0xffffffffu;
  static constexpr std::size_t max_tasks = 0xfffffff0u;
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // The claim counter: the round's tag (its low 32 bits) and the next
  // task's index.
  static std::uint64_t tagged(std::uint64_t round, std::size_t index) {
    return (round << 32) | static_cast<std::uint64_t>(index);
  }

  // The next task of the round, or none once the round has none left or
  // has given way to another.
  std::size_t claim(std::uint64_t round, std::size_t count) {
    std::uint64_t x = next_.load();
    for (;;) {
      if ((x >> 32) != (round & index_mask)) return none;
      const std::size_t i = static_cast<std::size_t>(x & index_mask);
      if (i >= count) return none;
      if (next_.compare_exchange_weak(x, x + 1)) return i;
    }
  }

  // Publishes a round. The previous one is complete, so no thread runs a
  // task, but a late worker may still read the fields. So the counter is
  // closed under the new tag first: a worker holding the previous round's
  // fields, or a mix of both rounds', can claim nothing, and one holding
  // the new round's fields claims only once the counter is opened.
  std::uint64_t start(std::size_t count, const std::function<void(std::size_t, int)>& task) {
    const std::uint64_t round = ++round_;
    next_.store(tagged(round, index_mask));
    task_.store(&task);
    count_.store(count);
    completed_.store(0);
    cancel_.store(false);
    next_.store(tagged(round, 0));
    generation_.store(round);
    if (sleepers_.load() > 0) {
      // Taking the lock once makes sure that a worker about to sleep
      // either sees the new round or is asleep and woken.
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    return round;
  }

  void wait(std::size_t count) {
    if (spin_until([this, count] { return completed_.load() == count; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this, count] { return completed_.load() == count; });
  }

  void drain(int thread, std::uint64_t round, const std::function<void(std::size_t, int)>* task,
             std::size_t count) {
    for (;;) {
      const std::size_t i = claim(round, count);
      if (i == none) break;
      if (!cancel_.load()) {
        (*task)(i, thread);
        if (i < finished_.size()) finished_[i].store(round, std::memory_order_release);
      }
      if (completed_.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
    }
  }

  void work(int thread) {
    std::uint64_t seen = 0;
    for (;;) {
      // A new round usually follows within microseconds, so look for it
      // briefly before going to sleep.
      if (!spin_until([this, seen] { return generation_.load() != seen; })) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [this, seen] { return generation_.load() != seen; });
        sleepers_.fetch_sub(1);
      }
      // The round's fields; if the generation moved meanwhile, the newer
      // round is joined instead. Stopping is read after the generation: the
      // pool's last generation is the one that stops it, and a worker that
      // took it for a round would sleep on it for good.
      const std::uint64_t round = generation_.load();
      if (stopping_.load()) return;
      const std::function<void(std::size_t, int)>* task = task_.load();
      const std::size_t count = count_.load();
      if (generation_.load() != round) continue;
      seen = round;
      drain(thread, round, task, count);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::uint64_t round_ = 0;  // rounds started, counted by the calling thread
  std::atomic<const std::function<void(std::size_t, int)>*> task_{nullptr};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> next_{0};  // round tag, next task
  std::atomic<std::size_t> completed_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};
  // Round in which each task finished, for run_ordered.
  std::vector<std::atomic<std::uint64_t>> finished_;
};

#endif
