// The fast evaluator's human recordings: every human's log-likelihood
// under every group's parameters, as likHi6 gives it, each distinct
// profile scored once.
#ifndef TARNWICK_ISLAND_FAST_HUMANS_H
#define TARNWICK_ISLAND_FAST_HUMANS_H

#include <Rcpp.h>

#include <vector>

#include "island.h"
#include "island_fast_scorer.h"
#include "island_fast_tables.h"
#include "island_fast_workers.h"

class HumanRecordings {
 public:
  HumanRecordings(const FastTables& tables, const FastScorer& scorer);

  // Matrix of likHi6(h, g) for every human h and group g.
  Rcpp::NumericMatrix human_loglik(const ModelParameters& p, Workers& workers,
                                   std::vector<Scratch>& scratch) {
    return as_matrix(distinct_loglik(p, workers, scratch));
  }
  // The same for each distinct human profile, at [profile x ng + g]: plain
  // numbers, which a chain on a thread of its own may keep.
  std::vector<double> distinct_loglik(const ModelParameters& p, Workers& workers,
                                      std::vector<Scratch>& scratch);
  // The matrix of every human from the distinct profiles' numbers.
  Rcpp::NumericMatrix as_matrix(const std::vector<double>& values) const;

 private:
  // values[human x ng + g]: each distinct human's log-likelihood under
  // group g.
  void by_code(const ModelParameters& p, std::vector<double>& values, Workers& workers,
               std::vector<Scratch>& scratch);
  void by_group(const ModelParameters& p, std::vector<double>& values, Workers& workers,
                std::vector<Scratch>& scratch);

  const FastScorer& scorer_;
  const SourceTypes& types_;
  int ng_, L_;
  std::size_t S_;
  const std::vector<int>& human_row_;
  const std::vector<int>& human_of_;
  bool patterned_;
  GroupRow row_;                      // of by_group
  std::vector<GroupRow> group_rows_;  // of by_code
};

#endif
