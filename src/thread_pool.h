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
// Past the first tenth of it, the spinning thread gives its processor away
// between looks: what it waits for is then most likely a thread that
// another process has preempted (the machine is shared), and that one
// gets its processor back sooner when no thread of ours spins on it.
template <class Done>
bool spin_until(Done done) {
  const auto began = std::chrono::steady_clock::now();
  const auto yielding = began + std::chrono::microseconds(100);
  const auto limit = began + std::chrono::milliseconds(1);
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (done()) return true;
      cpu_relax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now > limit) return done();
    if (now > yielding) std::this_thread::yield();
  }
}

// Rounds of tasks: a calling thread starts a round and takes part in it,
// and the workers join it. Joining takes no lock: fourteen workers taking
// one mutex at every round form a convoy that costs more than short rounds
// do. A round's tasks are cut into one contiguous range per thread number,
// and each thread claims from its own range first, then from the others':
// the same thread then scores the same items round after round, so the
// factors and terms it writes for them stay in its core's cache instead of
// moving between cores at every round (on a fifteen-core machine this took
// a sixth off a proposal of the 40-locus example). Each range's counter
// also carries the round's tag, so a worker late for a round can claim
// nothing in the next one; the mutex serves only threads that sleep.
//
// A pool may serve several callers, each on a lane of its own (chains side
// by side, each scored on a thread of its own): their rounds run at once,
// and an idle worker joins whichever has tasks left, so that the threads
// of a chain between two rounds work for the others rather than spin.
// Within a lane the thread numbers of concurrent tasks differ (0 for the
// caller, 1 .. size() - 1 for the workers).
class ThreadPool {
 public:
  // Where the system refuses more threads (a limit on processes or on
  // address space), the pool goes on with the ones it has: results do not
  // depend on their number.
  explicit ThreadPool(int threads, int callers = 1)
      : lanes_(static_cast<std::size_t>(callers < 1 ? 1 : callers)) {
    // The ranges are in place before any worker starts; a round uses as
    // many as there are threads.
    const std::size_t wanted = static_cast<std::size_t>(threads < 1 ? 1 : threads);
    for (Lane& c : lanes_) c.ranges = std::vector<Range>(wanted);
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads that may run the tasks of one round at once.
  int size() const { return static_cast<int>(workers_.size()) + 1; }
  int lanes() const { return static_cast<int>(lanes_.size()); }

  // Runs task(index, thread) for index = 0 .. count - 1, spread over the
  // calling thread and the workers; returns when all are done. Only one
  // thread at a time calls on a lane.
  void run(std::size_t count, const std::function<void(std::size_t, int)>& task,
           int lane = 0) {
    if (workers_.empty() || count < 2 || count > max_tasks) {
      for (std::size_t i = 0; i < count; ++i) task(i, 0);
      return;
    }
    Lane& c = lanes_[lane];
    const std::uint64_t round = start(c, count, task);
    drain(c, 0, round, &task, count);
    wait(c, count);
  }

  // As run(); between its own tasks the calling thread (and only it) calls
  // progress(n) with the number n of leading tasks finished, whenever n has
  // grown. The calling thread's own range is the leading one, taken in index
  // order. Once progress returns
  // true no further task begins: run_ordered waits for those under way
  // and returns false. It returns true when every task ran. Callers read
  // only the leading tasks that progress was told of.
  bool run_ordered(std::size_t count, const std::function<void(std::size_t, int)>& task,
                   const std::function<bool(std::size_t)>& progress, int lane = 0) {
    if (workers_.empty() || count < 2 || count > max_tasks) {
      return run_in_order(count, task, progress);
    }
    Lane& c = lanes_[lane];
    if (c.finished.size() < count) {
      c.finished = std::vector<std::atomic<std::uint64_t>>(count);
      for (std::atomic<std::uint64_t>& f : c.finished) f.store(0);
    }
    const std::uint64_t round = start(c, count, task);
    std::size_t leading = 0;
    bool stopped = false;
    for (;;) {
      const std::size_t i = claim(c, round, count, 0);
      if (i == none) break;
      task(i, 0);
      c.finished[i].store(round, std::memory_order_release);
      c.completed.fetch_add(1);
      const std::size_t before = leading;
      while (leading < count && c.finished[leading].load(std::memory_order_acquire) == round) {
        ++leading;
      }
      if (leading > before && leading < count && progress(leading)) {
        stopped = true;
        // Tasks not yet claimed are given up, and count as completed.
        c.cancel.store(true);
        const std::size_t left = close(c, round, count);
        if (left > 0) c.completed.fetch_add(left);
        break;
      }
    }
    wait(c, count);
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

  // A thread's range of a round: the round's tag and the range's next
  // task, on a line of its own.
  struct alignas(cache_line) Range {
    std::atomic<std::uint64_t> next{0};
  };

  // One caller's rounds, on lines of their own: the fields that every
  // task touches are apart from those of the other lanes.
  struct alignas(cache_line) Lane {
    std::vector<Range> ranges;  // one per thread number
    alignas(cache_line) std::atomic<std::size_t> completed{0};
    std::atomic<const std::function<void(std::size_t, int)>*> task{nullptr};
    std::atomic<std::size_t> count{0};
    std::atomic<bool> cancel{false};
    alignas(cache_line) std::atomic<std::uint64_t> generation{0};
    std::uint64_t round = 0;  // rounds started, counted by the caller
    std::condition_variable done;
    // Round in which each task finished, for run_ordered.
    std::vector<std::atomic<std::uint64_t>> finished;
  };

  // A range's counter: the round's tag (its low 32 bits) and the next
  // task's index.
  static std::uint64_t tagged(std::uint64_t round, std::size_t index) {
    return (round << 32) | static_cast<std::uint64_t>(index);
  }

  // The first task of range r of a round of `count` tasks over `parts`
  // ranges.
  static std::size_t range_begin(std::size_t r, std::size_t count, std::size_t parts) {
    return r * count / parts;
  }

  // The next task of the round for `thread`: from its own range while that
  // has tasks, then from the others' in turn. A task of the same range
  // index goes to the same thread round after round, so what it writes
  // and reads of its own items (factors, terms) stays in that core's
  // cache. None once the round has no task left or has given way to
  // another.
  std::size_t claim(Lane& c, std::uint64_t round, std::size_t count, int thread) const {
    const std::size_t parts = static_cast<std::size_t>(size());
    const std::uint64_t tag = round & index_mask;
    for (std::size_t j = 0; j < parts; ++j) {
      const std::size_t r = (static_cast<std::size_t>(thread) + j) % parts;
      const std::size_t end = range_begin(r + 1, count, parts);
      std::atomic<std::uint64_t>& next = c.ranges[r].next;
      std::uint64_t x = next.load();
      for (;;) {
        if ((x >> 32) != tag) return none;
        const std::size_t i = static_cast<std::size_t>(x & index_mask);
        if (i >= end) break;
        if (next.compare_exchange_weak(x, x + 1)) return i;
      }
    }
    return none;
  }

  // Closes every range of the round; returns how many tasks were never
  // claimed.
  std::size_t close(Lane& c, std::uint64_t round, std::size_t count) const {
    const std::size_t parts = static_cast<std::size_t>(size());
    std::size_t left = 0;
    for (std::size_t r = 0; r < parts; ++r) {
      const std::size_t end = range_begin(r + 1, count, parts);
      const std::uint64_t x = c.ranges[r].next.exchange(tagged(round, index_mask));
      const std::size_t i = static_cast<std::size_t>(x & index_mask);
      if (i < end) left += end - i;
    }
    return left;
  }

  // Publishes a round. The lane's previous one is complete, so no thread
  // runs a task of it, but a late worker may still read the fields. So the
  // ranges are closed under the new tag first: a worker holding the
  // previous round's fields, or a mix of both rounds', can claim nothing,
  // and one holding the new round's fields claims only once the ranges are
  // opened.
  //
  // The stores before the generation's are release stores, and every load
  // of them is an acquire load: a worker that sees one of them sees all
  // that came before it, which is all the argument above needs. Only the
  // generation's store is sequentially consistent, for the look at the
  // sleepers after it. (Each sequentially consistent store waits for its
  // line; some thirty of them took about a microsecond of each round.)
  std::uint64_t start(Lane& c, std::size_t count,
                      const std::function<void(std::size_t, int)>& task) {
    const std::uint64_t round = ++c.round;
    const std::size_t parts = static_cast<std::size_t>(size());
    constexpr std::memory_order release = std::memory_order_release;
    for (std::size_t r = 0; r < parts; ++r) {
      c.ranges[r].next.store(tagged(round, index_mask), release);
    }
    c.task.store(&task, release);
    c.count.store(count, release);
    c.completed.store(0, release);
    c.cancel.store(false, release);
    for (std::size_t r = 0; r < parts; ++r) {
      c.ranges[r].next.store(tagged(round, range_begin(r, count, parts)), release);
    }
    c.generation.store(round);
    if (sleepers_.load() > 0) {
      // Taking the lock once makes sure that a worker about to sleep
      // either sees the new round or is asleep and woken.
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    return round;
  }

  void wait(Lane& c, std::size_t count) {
    if (spin_until([&c, count] { return c.completed.load() == count; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    c.done.wait(lock, [&c, count] { return c.completed.load() == count; });
  }

  void drain(Lane& c, int thread, std::uint64_t round,
             const std::function<void(std::size_t, int)>* task, std::size_t count) {
    for (;;) {
      const std::size_t i = claim(c, round, count, thread);
      if (i == none) break;
      if (!c.cancel.load()) {
        (*task)(i, thread);
        if (i < c.finished.size()) c.finished[i].store(round, std::memory_order_release);
      }
      if (c.completed.fetch_add(1) + 1 == count) {
        std::lock_guard<std::mutex> lock(mutex_);
        c.done.notify_one();
      }
    }
  }

  // A lane whose generation differs from the one last seen there, or -1.
  int changed_lane(const std::vector<std::uint64_t>& seen, std::size_t from) const {
    const std::size_t n = lanes_.size();
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t c = (from + j) % n;
      if (lanes_[c].generation.load() != seen[c]) return static_cast<int>(c);
    }
    return -1;
  }

  void work(int thread) {
    std::vector<std::uint64_t> seen(lanes_.size(), 0);
    // Workers look at the lanes from different places, so that rounds
    // begun at once are joined alike.
    std::size_t from = static_cast<std::size_t>(thread) % lanes_.size();
    for (;;) {
      // A new round usually follows within microseconds, so look for it
      // briefly before going to sleep.
      int lane = -1;
      if (!spin_until([&] {
            lane = changed_lane(seen, from);
            return lane >= 0 || stopping_.load();
          })) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] {
          lane = changed_lane(seen, from);
          return lane >= 0 || stopping_.load();
        });
        sleepers_.fetch_sub(1);
      }
      if (stopping_.load()) return;
      if (lane < 0) continue;
      // The round's fields; if the generation moved meanwhile, the newer
      // round is joined instead.
      Lane& c = lanes_[lane];
      const std::uint64_t round = c.generation.load();
      const std::function<void(std::size_t, int)>* task = c.task.load();
      const std::size_t count = c.count.load();
      if (c.generation.load() != round) continue;
      seen[lane] = round;
      from = (static_cast<std::size_t>(lane) + 1) % lanes_.size();
      drain(c, thread, round, task, count);
    }
  }

  std::vector<Lane> lanes_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

#endif
