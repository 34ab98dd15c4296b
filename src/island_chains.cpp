// Chains side by side: the driver of several Chain<E> through their steps,
// each with its own stream of R's generator, their proposals scored
// together on the shared threads.
#include "island_chains.h"

#include <Rcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checked.h"
#include "interrupts.h"
#include "island.h"
#include "island_chain.h"
#include "island_fast.h"
#include "island_straightforward.h"
#include "thread_pool.h"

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

// Every chain recorded or stepped once per iteration, in chain order; the
// iterations that record are the same for all (they share samples, burnin
// and thin), as run_chain numbers them.
template <class E>
std::vector<ChainRun> run(const ChainSetup& setup, std::vector<std::unique_ptr<E>>& evaluators,
                          const std::vector<ChainStart>& starts, int ng, int samples, int burnin,
                          int thin, std::vector<Stream>& streams, int concurrency) {
  const std::size_t K = evaluators.size();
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
  // Scores chain k's proposal; on a worker it touches nothing of R.
  const std::function<void(std::size_t, int)> evaluate = [&chains](std::size_t k, int) {
    chains[k]->evaluate();
  };
  ThreadPool pool(concurrency);
  const int total = static_cast<int>((static_cast<std::int64_t>(samples) + burnin) * thin);
  int trace_row = 1;
  interrupt_poller poller;
  for (int local = 0; local < total; ++local) {
    poller.poll();
    if ((local + 1) % thin == 0 && local / thin >= burnin) {
      for (std::size_t k = 0; k < K; ++k) {
        Chain<E>& chain = *chains[k];
        const ChainState& s = chain.state();
        const int iter = s.iteration;
        runs[k].recorded.push_back(chain.human_loglik());
        runs[k].recorded_names.push_back(std::to_string(iter));
        append_traces(iter + 1, s.migration, s.mutation, s.recombination, s.loglik,
                      runs[k].evolution, trace_row);
        chain.skip();
      }
      trace_row += 1;
      continue;
    }
    for (std::size_t k = 0; k < K; ++k) {
      Turn turn(streams[k]);
      chains[k]->propose(chains[k]->choose_move());
    }
    pool.run(K, evaluate);
    for (std::size_t k = 0; k < K; ++k) {
      Turn turn(streams[k]);
      chains[k]->decide();
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    runs[k].accept = chains[k]->accept_counts();
    runs[k].state = chains[k]->end_state();
    runs[k].abandoned = chains[k]->abandoned();
  }
  return runs;
}

}  // namespace side_by_side

// The chains' streams are checked and put in place here; `seeds` is given
// the state each stream ends at.
template <class E>
std::vector<ChainRun> run_side_by_side(const ChainSetup& setup,
                                       std::vector<std::unique_ptr<E>>& evaluators,
                                       const std::vector<ChainStart>& starts, int ng,
                                       int samples, int burnin, int thin,
                                       std::vector<Rcpp::RObject>& seeds, int concurrency) {
  std::vector<side_by_side::Stream> streams;
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    side_by_side::check_seed(seeds[k], k);
    streams.emplace_back(seeds[k]);
  }
  std::vector<ChainRun> runs = side_by_side::run(setup, evaluators, starts, ng, samples, burnin,
                                                 thin, streams, concurrency);
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k] = streams[k].seed();
  return runs;
}

template std::vector<ChainRun> run_side_by_side(const ChainSetup&,
                                                std::vector<std::unique_ptr<FastEvaluator>>&,
                                                const std::vector<ChainStart>&, int, int, int,
                                                int, std::vector<Rcpp::RObject>&, int);
template std::vector<ChainRun> run_side_by_side(
    const ChainSetup&, std::vector<std::unique_ptr<StraightforwardEvaluator>>&,
    const std::vector<ChainStart>&, int, int, int, int, std::vector<Rcpp::RObject>&, int);
