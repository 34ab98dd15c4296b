// A small pool of worker threads for the likelihood's independent pieces.
// Workers run plain C++ only: they never touch R. Each task writes its own
// result slot, so the outcome does not depend on the number of threads.
#ifndef TARNWICK_THREAD_POOL_H
#define TARNWICK_THREAD_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
    {
      // A worker still leaving the previous round must be out before the
      // task counter is reset.
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return active_ == 0; });
      task_ = &task;
      count_ = count;
      next_.store(0);
      completed_.store(0);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    drain(0);
    for (int spin = 0; spin < 2000 && completed_.load() != count_; ++spin) {
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return completed_.load() == count_; });
  }

 private:
  void drain(int thread) {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count_) break;
      (*task_)(i, thread);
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
      for (int spin = 0; spin < 2000 && generation_.load() == seen; ++spin) {
        std::this_thread::yield();
      }
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this, seen] { return generation_.load() != seen; });
        if (stopping_) return;
        seen = generation_.load();
        ++active_;
      }
      drain(thread);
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
  int active_ = 0;
  bool stopping_ = false;
};

#endif
