// Test-only module: compiles the package's own model sources and exposes
// the internals of an Island to the tests. Not part of the package.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include "checked.h"
#include "island.h"
#include "library_units.h"
#include "thread_pool.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

using namespace Rcpp;

namespace {

List allele_table(const AlleleTable& t) {
  List out(t.size());
  for (std::size_t g = 0; g < t.size(); ++g) {
    List loci(t[g].size());
    for (std::size_t l = 0; l < t[g].size(); ++l) loci[l] = wrap(t[g][l]);
    out[g] = loci;
  }
  return out;
}

LogicalMatrix match_block(const unsigned char* first, int rows, int L) {
  LogicalMatrix m(rows, L);
  for (int j = 0; j < rows; ++j) {
    for (int l = 0; l < L; ++l) m(j, l) = first[static_cast<std::size_t>(j) * L + l];
  }
  return m;
}

NumericVector as_pair(const logdouble& x) {
  return NumericVector::create(x.scale, x.exponent);
}

}  // namespace

// Members after initialise (and precalc, when asked).
// [[Rcpp::export]]
List probe_island(IntegerMatrix isolates, bool prepared) {
  Island m;
  m.initialise(isolates);
  List out = List::create(
      _["ng"] = m.ng, _["group_st_alleles"] = wrap(m.group_st_alleles),
      _["group_isolates"] = m.group_isolates, _["group_st_count"] = m.group_st_count,
      _["st_isolates"] = wrap(m.st_isolates), _["allele_freq"] = allele_table(m.allele_freq),
      _["nloc"] = m.nloc, _["human_alleles"] = m.human_alleles);
  if (!prepared) return out;
  m.precalc();
  out["human_novel"] = m.human_novel;
  out["st_allele_unique"] = wrap(m.st_allele_unique);
  const int H = m.human_alleles.nrow();
  // human_st_match[[h]][[g]] is an S_g x L matrix; st_st_match[[g]][[i]][[g2]]
  // an S_g2 x L matrix.
  List humans(H);
  for (int h = 0; h < H; ++h) {
    List groups(m.ng);
    for (int g = 0; g < m.ng; ++g) {
      const int S = m.group_st_count[g];
      groups[g] = S > 0 ? match_block(m.human_st_row(h, g, 0), S, m.nloc) : LogicalMatrix(0, m.nloc);
    }
    humans[h] = groups;
  }
  out["human_st_match"] = humans;
  List sts(m.ng);
  for (int g = 0; g < m.ng; ++g) {
    List rows(m.group_st_count[g]);
    for (int i = 0; i < m.group_st_count[g]; ++i) {
      List others(m.ng);
      for (int g2 = 0; g2 < m.ng; ++g2) {
        const int S2 = m.group_st_count[g2];
        others[g2] = S2 > 0 ? match_block(m.st_st_row(g, i, g2, 0), S2, m.nloc) : LogicalMatrix(0, m.nloc);
      }
      rows[i] = others;
    }
    sts[g] = rows;
  }
  out["st_st_match"] = sts;
  return out;
}

// [[Rcpp::export]]
List probe_calc_b(IntegerMatrix isolates, NumericMatrix migration) {
  Island m;
  m.initialise(isolates);
  return allele_table(m.calc_b(migration));
}

// Source likelihood pieces under given parameters: per sequence type its
// factors and its log-space likelihood, and the total.
// [[Rcpp::export]]
List probe_source(IntegerMatrix isolates, NumericMatrix migration, NumericMatrix mutation,
                  NumericMatrix recombination) {
  Island m;
  m.initialise(isolates);
  m.precalc();
  const AlleleTable b = m.calc_b(migration);
  List types;
  for (int g = 0; g < m.ng; ++g) {
    for (int i = 0; i < m.group_st_count[g]; ++i) {
      std::vector<double> match(m.nloc), mismatch(m.nloc);
      m.source_factors(g, i, migration, b, mutation, recombination, match, mismatch);
      types.push_back(List::create(
          _["g"] = g, _["i"] = i, _["match_factor"] = wrap(match),
          _["mismatch_factor"] = wrap(mismatch),
          _["value"] = as_pair(m.known_source_loglik_ij(g, i, migration, b, mutation, recombination))));
    }
  }
  return List::create(_["types"] = types,
                      _["total"] = m.known_source_loglik(migration, b, mutation, recombination));
}

// likHi6 for every human and group, and the factors of each pair.
// [[Rcpp::export]]
List probe_human(IntegerMatrix isolates, NumericMatrix migration, NumericMatrix mutation,
                 NumericMatrix recombination) {
  Island m;
  m.initialise(isolates);
  m.precalc();
  const AlleleTable b = m.calc_b(migration);
  const int H = m.human_alleles.nrow();
  NumericMatrix lik(H, m.ng);
  List factors;
  for (int h = 0; h < H; ++h) {
    for (int g = 0; g < m.ng; ++g) {
      lik(h, g) = m.likHi6(h, g, migration, b, mutation, recombination);
      std::vector<double> match(m.nloc), mismatch(m.nloc);
      m.human_factors(h, g, b, mutation, recombination, match, mismatch);
      factors.push_back(List::create(_["h"] = h, _["g"] = g, _["match_factor"] = wrap(match),
                                     _["mismatch_factor"] = wrap(mismatch)));
    }
  }
  return List::create(_["lik"] = lik, _["factors"] = factors);
}

// [[Rcpp::export]]
double probe_likHi6_at(IntegerMatrix isolates, int h, int g, NumericMatrix migration,
                       NumericMatrix mutation, NumericMatrix recombination) {
  Island m;
  m.initialise(isolates);
  m.precalc();
  return m.likHi6(h, g, migration, m.calc_b(migration), mutation, recombination);
}

// [[Rcpp::export]]
NumericVector probe_source_ij_at(IntegerMatrix isolates, int g, int i, NumericMatrix migration,
                                 NumericMatrix mutation, NumericMatrix recombination) {
  Island m;
  m.initialise(isolates);
  m.precalc();
  return as_pair(m.known_source_loglik_ij(g, i, migration, m.calc_b(migration), mutation,
                                          recombination));
}

// [[Rcpp::export]]
List probe_transforms(NumericVector x, NumericMatrix m, NumericMatrix left, NumericMatrix right) {
  Island island;
  return List::create(_["normalise"] = island.normalise(x),
                      _["normalise_rows"] = island.normalise_rows(m),
                      _["matrix_product"] = island.matrix_product(left, right));
}

// [[Rcpp::export]]
NumericVector probe_sum(NumericVector scale, NumericVector exponent) {
  std::vector<logdouble> v;
  for (R_xlen_t k = 0; k < scale.size(); ++k) v.emplace_back(scale[k], exponent[k]);
  return as_pair(sum(v));
}

// [[Rcpp::export]]
List probe_logdouble(double scale, double exponent, double factor, int divisor, double from) {
  logdouble times(scale, exponent), over(scale, exponent);
  times.multiply(factor);
  over.divide(divisor);
  return List::create(_["multiply"] = as_pair(times), _["divide"] = as_pair(over),
                      _["from"] = as_pair(logdouble::from(from)),
                      _["log"] = logdouble(scale, exponent).log());
}

// [[Rcpp::export]]
NumericMatrix probe_append_traces(int iteration, NumericMatrix migration, NumericMatrix mutation,
                                  NumericMatrix recombination, double loglik,
                                  NumericMatrix evolution, int row) {
  NumericMatrix trace = clone(evolution);
  append_traces(iteration, migration, mutation, recombination, loglik, trace, row);
  return trace;
}

// [[Rcpp::export]]
int probe_multinom(NumericVector p) {
  Island m;
  return m.multinom(p);
}

// [[Rcpp::export]]
int probe_sample(int n) {
  Island m;
  return m.sample(n);
}

// The fast evaluator on a sequence of parameter sets (its cache sees them in
// order), next to the straightforward one.
// [[Rcpp::export]]
List probe_fast(IntegerMatrix isolates, List parameters, int threads) {
  Island m;
  m.initialise(isolates);
  m.precalc();
  FastEvaluator fast(m, threads);
  List out(parameters.size());
  for (R_xlen_t k = 0; k < parameters.size(); ++k) {
    List p = parameters[k];
    NumericMatrix migration = p["migration"], mutation = p["mutation"],
                  recombination = p["recombination"];
    const AlleleTable b = m.calc_b(migration);
    NumericMatrix humans(m.human_alleles.nrow(), m.ng);
    for (int h = 0; h < humans.nrow(); ++h) {
      for (int g = 0; g < m.ng; ++g) humans(h, g) = m.likHi6(h, g, migration, b, mutation, recombination);
    }
    const PlainMatrix mig(migration), mut(mutation), rec(recombination);
    const ModelParameters plain{mig, b, mut, rec};
    out[k] = List::create(
        _["fast"] = fast.source_loglik(plain),
        _["reference"] = m.known_source_loglik(migration, b, mutation, recombination),
        _["fast_humans"] = fast.human_loglik(plain),
        _["reference_humans"] = humans);
  }
  return out;
}

// A chain run as the chain routine makes it, with the number of proposals
// whose scoring stopped once their rejection was proved.
// [[Rcpp::export]]
List probe_chain(IntegerMatrix isolates, NumericMatrix design, int samples, int burnin,
                 int thin, int threads, SEXP evaluator) {
  const EvaluatorKind kind = evaluator_kind(evaluator);
  Island m;
  m.initialise(isolates);
  const ChainEnd end = m.mcmc6f(1.0, NumericVector::create(1, 1), NumericVector::create(1, 1),
                                design, design, samples, burnin, thin, ChainStart(), threads,
                                kind);
  return List::create(_["hum_lik"] = m.hum_lik, _["evolution"] = m.evolution,
                      _["accept"] = m.accept, _["abandoned"] = end.abandoned);
}

// The pool's ordered run over `count` tasks that each take `micros`
// microseconds, stopped once `stop_at` leading tasks are done, for
// `rounds` rounds in a row: which tasks ran, what progress was told, and
// whether the run was whole, per round.
// [[Rcpp::export]]
List probe_ordered_pool(int threads, int count, int stop_at, int micros, int rounds) {
  ThreadPool pool(threads);
  List out(rounds);
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::atomic<int>> ran(count);
    for (std::atomic<int>& x : ran) x.store(0);
    std::vector<int> told;
    std::vector<int> complete_when_told;
    const bool whole = pool.run_ordered(
        count,
        [&](std::size_t i, int) {
          std::this_thread::sleep_for(std::chrono::microseconds(micros));
          ran[i].fetch_add(1);
        },
        [&](std::size_t n) {
          told.push_back(static_cast<int>(n));
          bool complete = true;
          for (std::size_t i = 0; i < n; ++i) complete = complete && ran[i].load() == 1;
          complete_when_told.push_back(complete);
          return static_cast<int>(n) >= stop_at;
        });
    IntegerVector times(count);
    for (int i = 0; i < count; ++i) times[i] = ran[i].load();
    out[r] = List::create(_["ran"] = times, _["told"] = wrap(told),
                          _["complete_when_told"] = wrap(complete_when_told),
                          _["whole"] = whole);
  }
  return out;
}

// One pool shared by `lanes` callers, each on a thread of its own and a
// lane of its own, all running `rounds` rounds of `count` tasks at once;
// odd rounds are ordered runs stopped once `stop_at` leading tasks are
// done. Per lane: how often each task of each round ran (a column per
// round), whether each round was whole, and how often a task began on a
// thread number that another task of its lane was using.
// [[Rcpp::export]]
List probe_shared_pool(int threads, int lanes, int count, int stop_at, int rounds) {
  ThreadPool pool(threads, lanes);
  const std::size_t per_lane = static_cast<std::size_t>(rounds) * count;
  std::vector<std::vector<std::atomic<int>>> ran(lanes);
  std::vector<std::vector<std::atomic<int>>> busy(lanes);
  std::vector<std::atomic<int>> clashes(lanes);
  std::vector<std::vector<int>> whole(lanes, std::vector<int>(rounds, 0));
  for (int c = 0; c < lanes; ++c) {
    ran[c] = std::vector<std::atomic<int>>(per_lane);
    for (std::atomic<int>& x : ran[c]) x.store(0);
    busy[c] = std::vector<std::atomic<int>>(pool.size());
    for (std::atomic<int>& x : busy[c]) x.store(0);
    clashes[c].store(0);
  }
  const auto caller = [&](int c) {
    for (int r = 0; r < rounds; ++r) {
      const auto task = [&, c, r](std::size_t i, int thread) {
        if (busy[c][thread].exchange(1) != 0) clashes[c].fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 3)));
        ran[c][static_cast<std::size_t>(r) * count + i].fetch_add(1);
        busy[c][thread].store(0);
      };
      if (r % 2 == 0) {
        pool.run(count, task, c);
        whole[c][r] = 1;
      } else {
        whole[c][r] = pool.run_ordered(
            count, task, [&](std::size_t n) { return static_cast<int>(n) >= stop_at; }, c);
      }
    }
  };
  std::vector<std::thread> callers;
  for (int c = 1; c < lanes; ++c) callers.emplace_back(caller, c);
  caller(0);
  for (std::thread& t : callers) t.join();
  List out(lanes);
  for (int c = 0; c < lanes; ++c) {
    IntegerMatrix times(count, rounds);
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < count; ++i) times(i, r) = ran[c][static_cast<std::size_t>(r) * count + i].load();
    }
    out[c] = List::create(_["ran"] = times, _["whole"] = wrap(whole[c]),
                          _["clashes"] = clashes[c].load());
  }
  return out;
}

// Chooses the instruction set of the fast evaluator's kernels ("scalar",
// "sse2", "avx2" or "best"); FALSE, leaving it as it was, when the
// processor lacks it.
// [[Rcpp::export]]
bool probe_instruction_set(std::string set) {
  if (set == "best") return kernels::use_instruction_set(kernels::best_instruction_set());
  const char* names[] = {"scalar", "sse2", "avx2"};
  for (int k = 0; k < 3; ++k) {
    if (set == names[k]) return kernels::use_instruction_set(static_cast<kernels::InstructionSet>(k));
  }
  Rcpp::stop("unknown instruction set");
}

// A fresh chain stepped `steps` times through its three steps (propose,
// evaluate, decide), as the chain routine steps it: its end state and
// acceptance counts.
// [[Rcpp::export]]
List probe_stepped_chain(IntegerMatrix isolates, NumericMatrix design, int steps,
                         SEXP evaluator) {
  const EvaluatorKind kind = evaluator_kind(evaluator);
  Island m;
  m.initialise(isolates);
  m.precalc(kind == EvaluatorKind::straightforward);
  const ChainSetup setup{1.0, {1.0, 1.0}, {1.0, 1.0}, PlainMatrix(design), PlainMatrix(design)};
  auto drive = [&](auto& e) {
    Rcpp::RNGScope scope;
    Chain<std::decay_t<decltype(e)>> chain(setup, e, ChainStart(), m.ng);
    for (int k = 0; k < steps; ++k) {
      chain.propose(chain.choose_move());
      chain.evaluate();
      chain.decide();
    }
    return List::create(_["state"] = chain.end_state(), _["accept"] = chain.accept_counts());
  };
  if (kind == EvaluatorKind::straightforward) {
    StraightforwardEvaluator e(m);
    return drive(e);
  }
  FastEvaluator e(m, 1, kind == EvaluatorKind::fast);
  return drive(e);
}

namespace {

// An evaluator under which every log-likelihood is 0: the chain's target is
// then the prior, which the prior-recovery tests compare its draws with.
struct FlatEvaluator {
  double source_loglik(const ModelParameters&, AcceptanceTest* = nullptr) { return 0.0; }
  NumericMatrix human_loglik(const ModelParameters&) { return NumericMatrix(0, 0); }
  void pool_row(const PlainMatrix&, int, std::vector<std::vector<double>>&) {}
  void settled(bool) {}
};

// A trace row of the raw parameters: migration_raw row by row, then the
// coefficient matrices column by column.
void append_raw(const ChainState& s, NumericMatrix& raw, int row) {
  int c = 0;
  for (int i = 0; i < s.migration_raw.nrow; ++i) {
    for (int j = 0; j < s.migration_raw.ncol; ++j) checked::set(raw, row, c++, s.migration_raw(i, j));
  }
  for (const PlainMatrix* coef : {&s.mutation_coef, &s.recombination_coef}) {
    for (const double x : coef->x) checked::set(raw, row, c++, x);
  }
}

}  // namespace

template class Chain<FlatEvaluator>;

// A chain of the sampler named `sampler` ("fixed" or "adaptive", as
// fit_island() takes it) with every log-likelihood 0, run as the chain
// routine runs one (the adaptive one adapting over the burn-in of
// burnin x thin iterations, as a fit's does): its trace, and the raw
// parameters at the same rows.
// [[Rcpp::export]]
List probe_flat_chain(IntegerMatrix isolates, NumericVector migration_prior,
                      NumericVector mutation_prior, NumericVector recombination_prior,
                      NumericMatrix mutation_design, NumericMatrix recombination_design,
                      int samples, int burnin, int thin, std::string sampler) {
  SamplerSettings settings;
  if (sampler == "adaptive") {
    settings.adaptive = true;
    settings.adapt_until = burnin * thin;
  } else if (sampler != "fixed") {
    stop("sampler must be \"fixed\" or \"adaptive\"");
  }
  Island m;
  m.initialise(isolates);
  const int ng = m.ng;
  const ChainSetup setup =
      chain_setup(checked::get(migration_prior, 0), mutation_prior, recombination_prior,
                  mutation_design, recombination_design, settings);
  FlatEvaluator flat;
  RNGScope scope;
  Chain<FlatEvaluator> chain(setup, flat, ChainStart(), ng);
  const ChainState& s = chain.state();
  NumericMatrix evolution = checked::zero_matrix(samples + 1, ng * ng + 2 * ng + 2);
  NumericMatrix raw = checked::zero_matrix(
      samples + 1, ng * ng + 2 * (mutation_design.ncol() + recombination_design.ncol()));
  append_traces(s.iteration, s.migration, s.mutation, s.recombination, s.loglik, evolution, 0);
  append_raw(s, raw, 0);
  const int total = (samples + burnin) * thin;
  int row = 1;
  for (int local = 0; local < total; ++local) {
    if ((local + 1) % thin == 0 && local / thin >= burnin) {
      append_traces(s.iteration + 1, s.migration, s.mutation, s.recombination, s.loglik,
                    evolution, row);
      append_raw(s, raw, row);
      row += 1;
      chain.skip();
      continue;
    }
    chain.step();
  }
  return List::create(_["evolution"] = evolution, _["raw"] = raw,
                      _["accept"] = chain.accept_counts(), _["state"] = chain.end_state());
}

// Draws of a chain's random source bound to a replica of the stream in
// `seed`: kinds[i] 0 a uniform, 1 a log-normal with meanlog[i] and
// sdlog[i], 2 an index below 7; and the stream's state after them.
// [[Rcpp::export]]
List probe_replica_draws(IntegerVector seed, IntegerVector kinds, NumericVector meanlog,
                         NumericVector sdlog) {
  CmrgStream stream(seed.begin());
  NumericVector draws(kinds.size());
  {
    RandomSource::Bind bind(stream);
    RandomSource random;
    for (R_xlen_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i] == 0) {
        draws[i] = random.uniform();
      } else if (kinds[i] == 1) {
        draws[i] = random.lognormal(meanlog[i], sdlog[i]);
      } else {
        draws[i] = random.index(7);
      }
    }
  }
  IntegerVector after(7);
  stream.save(after.begin());
  return List::create(_["draws"] = draws, _["seed"] = after,
                      _["replays"] = CmrgStream::replays(seed.begin(), seed.size()));
}
