// Likelihood of the source isolates and of each human isolate.
//
// This is the straightforward evaluator: every call recomputes everything
// from the match tables. Faster evaluators must reproduce it bit for bit.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>

#include "checked.h"
#include "interrupts.h"
#include "island.h"

namespace {

// The match tables are built for this evaluator only when it was chosen.
void require_match_tables(const Island& model) {
  if (!model.has_match_tables()) {
    Rcpp::stop("the straightforward evaluator needs the allele match tables, which "
               "precalc built for the fast evaluator only");
  }
}

// One ancestor's product: its group's weight, then one factor per locus
// (locus_factors, by whether the ancestor's allele matches), renormalising
// after every single factor.
logdouble ancestor_product(double w, const std::vector<int>& flagged,
                           const unsigned char* match, double m0,
                           const std::vector<double>& match_factor,
                           const std::vector<double>& mismatch_factor) {
  logdouble t = logdouble::from(w);
  for (std::size_t l = 0; l < flagged.size(); ++l) {
    const LocusFactors f = locus_factors(flagged[l] != 0, m0, [&] {
      return LocusFactors{match_factor[l], mismatch_factor[l]};
    });
    t.multiply(match[l] ? f.match : f.mismatch);
  }
  return t;
}

// A group's term: the sum of its ancestors' scores over its size. A group
// without isolates contributes nothing (its empty sum is zero, and zero
// must not be divided by its size of 0).
logdouble group_term(const std::vector<logdouble>& terms, int size) {
  logdouble term = sum(terms);
  if (size > 0) term.divide(size);
  return term;
}

}  // namespace

template <class M>
void Island::source_factors(int g, int i, const M& migration, const AlleleTable& b,
                            const M& mutation, const M& recombination,
                            std::vector<double>& match_factor,
                            std::vector<double>& mismatch_factor) {
  const int N = checked::get(group_isolates, g);
  const double d = at(migration, g, g);
  const double mut1 = at(mutation, g, 1);
  const double rec0 = at(recombination, g, 0);
  const double rec1 = at(recombination, g, 1);
  for (int l = 0; l < nloc; ++l) {
    const int a = checked::get(group_st_alleles[g], i, l);
    const LocusFactors x =
        source_locus_factors(N, d, mut1, rec0, rec1, allele_freq[g][l][a], b[g][l][a]);
    match_factor[l] = x.match;
    mismatch_factor[l] = x.mismatch;
  }
}

template <class M>
logdouble Island::known_source_loglik_ij(int g, int i, const M& migration, const AlleleTable& b,
                                         const M& mutation, const M& recombination) {
  const int L = nloc;
  require_match_tables(*this);
  const double m0 = at(mutation, g, 0);
  std::vector<double> match_factor(L, 0.0);
  std::vector<double> mismatch_factor(L, 0.0);
  // A row outside the group fails below, when the first ancestor is scored;
  // until then nothing may be read from it.
  const Rcpp::LogicalMatrix& unique = st_allele_unique[g];
  const int extent = unique.nrow();
  const bool row_ok = i >= 0 && i < extent;
  std::vector<int> unique_row(L, 0);
  if (row_ok) {
    source_factors(g, i, migration, b, mutation, recombination, match_factor,
                   mismatch_factor);
    for (int l = 0; l < L; ++l) unique_row[l] = checked::get(unique, i, l);
  }

  std::vector<logdouble> group_terms(ng);
  for (int s = 0; s < ng; ++s) {
    const double w = at(migration, g, s);
    const int S_s = checked::get(group_st_count, s);
    const int N_s = checked::get(group_isolates, s);
    std::vector<logdouble> terms(S_s);
    for (int j = 0; j < S_s; ++j) {
      double c = st_isolates[s][j];
      if (s == g && j == i) c = c - std::min(1.0, c);
      if (!row_ok) {
        throw Rcpp::index_out_of_bounds(
            "Row index is out of bounds: [index=%i; row extent=%i].", i, extent);
      }
      logdouble t = ancestor_product(w, unique_row, st_st_row(g, i, s, j), m0, match_factor,
                                     mismatch_factor);
      t.multiply(c);
      terms[j] = t;
    }
    group_terms[s] = group_term(terms, N_s);
  }
  return sum(group_terms);
}

template <class M>
double Island::known_source_loglik(const M& migration, const AlleleTable& b, const M& mutation,
                                   const M& recombination) {
  double total = 0.0;
  interrupt_poller poller;
  for (int g = 0; g < ng; ++g) {
    const int S_g = checked::get(group_st_count, g);
    for (int i = 0; i < S_g; ++i) {
      poller.poll();
      const logdouble r = known_source_loglik_ij(g, i, migration, b, mutation, recombination);
      total += (r.exponent + std::log(r.scale)) * st_isolates[g][i];
    }
  }
  return 0.0 + total;
}

template <class M>
void Island::human_factors(int h, int g, const AlleleTable& b, const M& mutation,
                           const M& recombination, std::vector<double>& match_factor,
                           std::vector<double>& mismatch_factor) {
  const double mut1 = at(mutation, g, 1);
  const double rec0 = at(recombination, g, 0);
  const double rec1 = at(recombination, g, 1);
  for (int l = 0; l < nloc; ++l) {
    const int a = checked::get(human_alleles, h, l);
    const LocusFactors x = human_locus_factors(mut1, rec0, rec1, b[g][l][a]);
    mismatch_factor[l] = x.mismatch;
    match_factor[l] = x.match;
  }
}

// likHi6: the human likelihood under its legacy name (version 6).
template <class M>
double Island::likHi6(int h, int g, const M& migration, const AlleleTable& b, const M& mutation,
                      const M& recombination) {
  const int L = nloc;
  const int H = human_novel.nrow();
  require_match_tables(*this);
  const double m0 = at(mutation, g, 0);
  std::vector<double> mismatch_factor(L, 0.0);
  std::vector<double> match_factor(L, 0.0);
  const bool row_ok = h >= 0 && h < H;
  if (row_ok) {
    human_factors(h, g, b, mutation, recombination, match_factor, mismatch_factor);
  }
  std::vector<int> novel_row(L, 0);
  if (row_ok) {
    for (int l = 0; l < L; ++l) novel_row[l] = checked::get(human_novel, h, l);
  }

  std::vector<logdouble> group_terms(ng);
  for (int s = 0; s < ng; ++s) {
    const double w = at(migration, g, s);
    const int S_s = checked::get(group_st_count, s);
    const int N_s = checked::get(group_isolates, s);
    std::vector<logdouble> terms(S_s);
    for (int j = 0; j < S_s; ++j) {
      if (!row_ok) {
        throw Rcpp::index_out_of_bounds(
            "Row index is out of bounds: [index=%i; row extent=%i].", h, H);
      }
      logdouble t = ancestor_product(w, novel_row, human_st_row(h, s, j), m0, match_factor,
                                     mismatch_factor);
      t.multiply(st_isolates[s][j]);
      terms[j] = t;
    }
    group_terms[s] = group_term(terms, N_s);
  }
  const logdouble r = sum(group_terms);
  return r.exponent + std::log(r.scale);
}

// The chain's form is compiled here; the test module compiles the form on R
// matrices from this file.
#define TARNWICK_LIKELIHOOD_FORMS(M)                                                     \
  template void Island::source_factors<M>(int, int, const M&, const AlleleTable&,        \
                                          const M&, const M&, std::vector<double>&,      \
                                          std::vector<double>&);                          \
  template void Island::human_factors<M>(int, int, const AlleleTable&, const M&,         \
                                         const M&, std::vector<double>&,                 \
                                         std::vector<double>&);                           \
  template logdouble Island::known_source_loglik_ij<M>(int, int, const M&,               \
                                                       const AlleleTable&, const M&,     \
                                                       const M&);                         \
  template double Island::known_source_loglik<M>(const M&, const AlleleTable&, const M&, \
                                                 const M&);                               \
  template double Island::likHi6<M>(int, int, const M&, const AlleleTable&, const M&,    \
                                    const M&);
TARNWICK_LIKELIHOOD_FORMS(PlainMatrix)
#undef TARNWICK_LIKELIHOOD_FORMS
