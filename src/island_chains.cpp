// Chains side by side: the driver of several Chain<E> through their steps,
// each with its own stream of R's generator, their proposals scored
// together on the shared threads.
#include "island_chains.h"

#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "checked.h"
#include "interrupts.h"
#include "island.h"
#include "island_chain.h"
#include "island_fast.h"
#include "island_random.h"
#include "island_straightforward.h"

namespace side_by_side {

// Refuses anything but the L'Ecuyer-CMRG state a chain's stream is kept in
// (as parallel::nextRNGStream() gives it): R's generator would ignore, or
// stop over, another value, and the chain would no longer be the chain its
// seed names.
void check_seed(SEXP seed, std::size_t k) {
  const std::string what = "seeds[[" + std::to_string(k + 1) + "]]";
  if (TYPEOF(seed) != INTSXP || Rf_length(seed) != 7) {
    Rcpp::stop(what + " must be an L'Ecuyer-CMRG .Random.seed (7 integers)");
  }
  const int* s = INTEGER(seed);
  const int code = s[0];
  if (code == NA_INTEGER || code < 0 || code > 11000 || code % 100 != 7 ||
      (code % 10000) / 100 > 5) {
    Rcpp::stop(what + "[1] must name the L'Ecuyer-CMRG generator");
  }
  const std::uint32_t m[2] = {4294967087u, 4294944443u};
  for (int set = 0; set < 2; ++set) {
    bool nonzero = false;
    for (int j = 0; j < 3; ++j) {
      const std::uint32_t v = static_cast<std::uint32_t>(s[1 + 3 * set + j]);
      if (v >= m[set]) Rcpp::stop(what + " holds a generator state out of range");
      nonzero = nonzero || v != 0;
    }
    if (!nonzero) Rcpp::stop(what + " holds a generator state of zeros");
  }
}

// One chain's state of R's generator, kept between its turns: put in place
// for the chain's draws and saved after them, on the main thread.
class Stream {
 public:
  explicit Stream(SEXP seed) : seed_(seed) {}
  void enter() {
    Rf_defineVar(symbol(), seed_, R_GlobalEnv);
    GetRNGstate();
  }
  void leave() {
    PutRNGstate();
    seed_ = Rf_findVarInFrame(R_GlobalEnv, symbol());
  }
  SEXP seed() const { return seed_; }
  // Within a turn: the generator's state at this point of the chain's draws.
  SEXP mark() {
    PutRNGstate();
    return Rf_findVarInFrame(R_GlobalEnv, symbol());
  }
  // Between turns: the chain's stream goes back to a marked state, as if
  // the draws after it had not been made.
  void rewind(SEXP marked) { seed_ = marked; }
  // The stream goes on from a state reached off R's thread.
  void resume(SEXP seed) { seed_ = seed; }

 private:
  static SEXP symbol() { return Rf_install(".Random.seed"); }
  Rcpp::RObject seed_;
};

// Holds a chain's stream in place for a scope of draws.
class Turn {
 public:
  explicit Turn(Stream& stream) : stream_(stream) { stream_.enter(); }
  ~Turn() { stream_.leave(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  Stream& stream_;
};

// The scoring of the chains' proposals on job threads, a chain having at
// most one job at a time. Without job threads a job runs where it is
// posted. A job's exception comes back through wait_done().
class Scorers {
 public:
  Scorers(int threads, std::function<void(std::size_t)> job) : job_(std::move(job)) {
    for (int t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        break;  // the threads there are do the jobs
      }
    }
  }
  ~Scorers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    posted_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Scorers(const Scorers&) = delete;
  Scorers& operator=(const Scorers&) = delete;

  void post(std::size_t k) {
    if (threads_.empty()) {
      run(k);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      todo_.push_back(k);
    }
    posted_.notify_one();
  }

  // A chain whose job is done, or `none` after `limit` without one.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t wait_done(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_cv_.wait_for(lock, limit, [this] { return !done_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    if (done_.empty()) return none;
    const std::size_t k = done_.front();
    done_.pop_front();
    return k;
  }

 private:
  void run(std::size_t k) {
    std::exception_ptr failure;
    try {
      job_(k);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      done_.push_back(k);
    }
    done_cv_.notify_one();
  }
  void work() {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
        if (stopping_) return;
        k = todo_.front();
        todo_.pop_front();
      }
      run(k);
    }
  }

  std::function<void(std::size_t)> job_;
  std::mutex mutex_;
  std::condition_variable posted_, done_cv_;
  std::deque<std::size_t> todo_, done_;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

// Each chain goes at its own pace: on the main thread it decides, records
// and proposes, with its stream in place, up to its next proposal, which a
// job thread scores meanwhile (or the main thread, when a scoring costs
// less than the hand-over); the main thread then serves whichever chain is
// scored next. A chain makes the draws it makes alone, in their order,
// whatever the order in which the chains are served. Its iterations are
// numbered and recorded as run_chain does.
//
// A chain run alone may have its evaluator draw the acceptance uniform
// while scoring (early rejection), from the state the proposal left. Side
// by side, the driver draws that uniform ahead on the main thread, from
// that very state, and hands it to the scoring (RandomSource::Hold). If
// the scoring took it, the stream stays past it, as it would alone; if not,
// the stream goes back to before it, and decide() draws it again, if it
// needs it, as alone.
template <class E>
std::vector<ChainRun> run(const ChainSetup& setup, std::vector<std::unique_ptr<E>>& evaluators,
                          const std::vector<ChainStart>& starts, int ng, int samples, int burnin,
                          int thin, std::vector<Stream>& streams, int job_threads,
                          bool draws_ahead) {
  const std::size_t K = evaluators.size();
  std::vector<HeldUniform> held(K);
  std::vector<Rcpp::RObject> before(K);
  std::vector<std::unique_ptr<Chain<E>>> chains;
  std::vector<ChainRun> runs(K);
  for (std::size_t k = 0; k < K; ++k) {
    Turn turn(streams[k]);
    chains.push_back(std::make_unique<Chain<E>>(setup, *evaluators[k], starts[k], ng));
    const ChainState& s = chains[k]->state();
    runs[k].evolution = checked::zero_matrix(samples + 1, ng * ng + 2 * ng + 2);
    append_traces(s.iteration, s.migration, s.mutation, s.recombination, s.loglik,
                  runs[k].evolution, 0);
  }
  const int total = static_cast<int>((static_cast<std::int64_t>(samples) + burnin) * thin);
  std::vector<int> local(K, 0), trace_row(K, 1);
  const auto records = [thin, burnin](int l) { return (l + 1) % thin == 0 && l / thin >= burnin; };
  // Chain k up to its next proposal (after deciding the last one, if it was
  // scored); false once the chain has made all its iterations.
  const auto advance = [&](std::size_t k, bool scored) {
    if (scored && draws_ahead) {
      if (held[k].taken > 1) Rcpp::stop("an evaluator drew two acceptance uniforms");
      if (held[k].taken == 0) streams[k].rewind(before[k]);
    }
    Chain<E>& chain = *chains[k];
    Turn turn(streams[k]);
    if (scored) {
      chain.decide();
      local[k] += 1;
    }
    for (; local[k] < total && records(local[k]); ++local[k]) {
      const ChainState& s = chain.state();
      const int iter = s.iteration;
      runs[k].recorded.push_back(chain.human_loglik());
      runs[k].recorded_names.push_back(std::to_string(iter));
      append_traces(iter + 1, s.migration, s.mutation, s.recombination, s.loglik,
                    runs[k].evolution, trace_row[k]);
      trace_row[k] += 1;
      chain.skip();
    }
    if (local[k] == total) return false;
    chain.propose(chain.choose_move());
    if (draws_ahead) {
      before[k] = streams[k].mark();
      held[k] = HeldUniform{RandomSource().uniform(), 0};
    }
    return true;
  };
  {
    // Scoring touches nothing of R, wherever it runs.
    interrupt_poll_hold no_polls;
    // Seconds a scoring of each chain takes, on average of late ones; the
    // job thread writes it before it reports the job done.
    std::vector<double> cost(K, 0.0);
    const std::function<void(std::size_t)> score = [&chains, &held, &cost,
                                                    draws_ahead](std::size_t k) {
      const auto began = std::chrono::steady_clock::now();
      if (draws_ahead) {
        RandomSource::Hold hold(held[k]);
        chains[k]->evaluate();
      } else {
        chains[k]->evaluate();
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      cost[k] = 0.75 * cost[k] + 0.25 * took.count();
    };
    Scorers scorers(job_threads, score);
    interrupt_poller poller;
    // A scoring cheaper than handing it to a job thread and back is done
    // here; a chain scored so goes on until it needs a job thread or ends.
    const double handover = 2e-4;
    std::size_t scoring = 0;
    const auto serve = [&](std::size_t k, bool scored) {
      while (advance(k, scored)) {
        if (cost[k] >= handover) {
          scoring += 1;
          scorers.post(k);
          return;
        }
        poller.poll_held();
        score(k);
        scored = true;
      }
    };
    for (std::size_t k = 0; k < K; ++k) serve(k, false);
    while (scoring > 0) {
      poller.poll_held();
      const std::size_t k = scorers.wait_done(std::chrono::milliseconds(100));
      if (k == Scorers::none) continue;
      scoring -= 1;
      serve(k, true);
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    runs[k].accept = chains[k]->accept_counts();
    runs[k].state = chains[k]->end_state();
    runs[k].abandoned = chains[k]->abandoned();
  }
  return runs;
}

// A chain's recorded iteration, kept as plain numbers on the chain's own
// thread and put into R's objects afterwards on R's thread.
struct PlainRecord {
  int iteration;
  PlainMatrix migration, mutation, recombination;
  double loglik;
  std::vector<double> humans;  // of each distinct human profile
};

// Joins the chains' threads however the wait for them ends; an interrupt
// on R's thread stops the chains first.
class ChainThreads {
 public:
  ChainThreads() = default;
  ChainThreads(const ChainThreads&) = delete;
  ChainThreads& operator=(const ChainThreads&) = delete;
  ~ChainThreads() {
    stop.store(true);
    for (std::thread& t : threads) t.join();
  }
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
};

// When every chain's stream is of the kind CmrgStream replays, each chain
// runs whole on a thread of its own, drawing from its replica of its
// stream: the numbers it would draw from R, in the same order, so it is
// the chain run alone. Only the starting states are drawn on R's thread,
// which then waits for the chains, looking for interrupts. No chain waits
// for another, nor for R's thread, as chains served one by one from R's
// thread do once each proposal is cheap.
std::vector<ChainRun> run_on_own_threads(const ChainSetup& setup,
                                         std::vector<std::unique_ptr<FastEvaluator>>& evaluators,
                                         const std::vector<ChainStart>& starts, int ng,
                                         int samples, int burnin, int thin,
                                         std::vector<Stream>& streams, int chain_threads) {
  const std::size_t K = evaluators.size();
  std::vector<std::unique_ptr<Chain<FastEvaluator>>> chains;
  std::vector<CmrgStream> own;
  std::vector<ChainRun> runs(K);
  for (std::size_t k = 0; k < K; ++k) {
    {
      Turn turn(streams[k]);
      chains.push_back(std::make_unique<Chain<FastEvaluator>>(setup, *evaluators[k], starts[k], ng));
    }
    own.emplace_back(INTEGER(streams[k].seed()));
    const ChainState& s = chains[k]->state();
    runs[k].evolution = checked::zero_matrix(samples + 1, ng * ng + 2 * ng + 2);
    append_traces(s.iteration, s.migration, s.mutation, s.recombination, s.loglik,
                  runs[k].evolution, 0);
  }
  const int total = static_cast<int>((static_cast<std::int64_t>(samples) + burnin) * thin);
  std::vector<std::vector<PlainRecord>> records(K);
  std::vector<std::exception_ptr> failures(K);
  std::atomic<std::size_t> next{0}, finished{0};
  std::mutex mutex;
  std::condition_variable ended;
  {
    interrupt_poll_hold no_polls;
    ChainThreads running;
    const auto run_chain = [&](std::size_t k) {
      RandomSource::Bind bind(own[k]);
      Chain<FastEvaluator>& chain = *chains[k];
      const ChainState& s = chain.state();
      for (int local = 0; local < total; ++local) {
        if (running.stop.load(std::memory_order_relaxed)) return;
        if ((local + 1) % thin == 0 && local / thin >= burnin) {
          records[k].push_back(PlainRecord{s.iteration, s.migration, s.mutation, s.recombination,
                                           s.loglik,
                                           evaluators[k]->distinct_human_loglik(chain.parameters())});
          chain.skip();
          continue;
        }
        chain.step();
      }
    };
    const auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < K;) {
        try {
          run_chain(k);
        } catch (...) {
          failures[k] = std::current_exception();
          running.stop.store(true);
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        finished.fetch_add(1);
      }
      ended.notify_one();
    };
    for (int t = 0; t < chain_threads && static_cast<std::size_t>(t) < K; ++t) {
      try {
        running.threads.emplace_back(work);
      } catch (const std::exception&) {
        break;  // the threads there are run the chains
      }
    }
    if (running.threads.empty()) {
      work();
    } else {
      interrupt_poller poller;
      std::unique_lock<std::mutex> lock(mutex);
      while (finished.load() < running.threads.size()) {
        ended.wait_for(lock, std::chrono::milliseconds(100));
        lock.unlock();
        poller.poll_held();  // an interrupt stops and joins the chains
        lock.lock();
      }
    }
  }
  for (std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (std::size_t k = 0; k < K; ++k) {
    Rcpp::IntegerVector seed(7);
    own[k].save(seed.begin());
    streams[k].resume(seed);
    int row = 1;
    for (const PlainRecord& r : records[k]) {
      runs[k].recorded.push_back(evaluators[k]->human_matrix(r.humans));
      runs[k].recorded_names.push_back(std::to_string(r.iteration));
      append_traces(r.iteration + 1, r.migration, r.mutation, r.recombination, r.loglik,
                    runs[k].evolution, row);
      row += 1;
    }
    runs[k].accept = chains[k]->accept_counts();
    runs[k].state = chains[k]->end_state();
    runs[k].abandoned = chains[k]->abandoned();
  }
  return runs;
}

// True when every stream is of the kind CmrgStream replays.
bool replayable(std::vector<Stream>& streams) {
  for (Stream& stream : streams) {
    SEXP seed = stream.seed();
    if (!CmrgStream::replays(INTEGER(seed), Rf_length(seed))) return false;
  }
  return true;
}

}  // namespace side_by_side

// The chains' streams are checked and put in place here; `seeds` is given
// the state each stream ends at.
template <class E>
std::vector<ChainRun> run_side_by_side(const ChainSetup& setup,
                                       std::vector<std::unique_ptr<E>>& evaluators,
                                       const std::vector<ChainStart>& starts, int ng,
                                       int samples, int burnin, int thin,
                                       std::vector<Rcpp::RObject>& seeds, int job_threads,
                                       bool draws_ahead) {
  std::vector<side_by_side::Stream> streams;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    side_by_side::check_seed(seeds[k], k);
    streams.emplace_back(seeds[k]);
  }
  std::vector<ChainRun> runs;
  bool own_threads = false;
  if constexpr (std::is_same_v<E, FastEvaluator>) {
    own_threads = job_threads > 0 && side_by_side::replayable(streams);
    if (own_threads) {
      runs = side_by_side::run_on_own_threads(setup, evaluators, starts, ng, samples, burnin,
                                              thin, streams, job_threads);
    }
  }
  if (!own_threads) {
    runs = side_by_side::run(setup, evaluators, starts, ng, samples, burnin, thin, streams,
                             job_threads, draws_ahead);
  }
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k] = streams[k].seed();
  return runs;
}

template std::vector<ChainRun> run_side_by_side(const ChainSetup&,
                                                std::vector<std::unique_ptr<FastEvaluator>>&,
                                                const std::vector<ChainStart>&, int, int, int,
                                                int, std::vector<Rcpp::RObject>&, int, bool);
template std::vector<ChainRun> run_side_by_side(
    const ChainSetup&, std::vector<std::unique_ptr<StraightforwardEvaluator>>&,
    const std::vector<ChainStart>&, int, int, int, int, std::vector<Rcpp::RObject>&, int, bool);
