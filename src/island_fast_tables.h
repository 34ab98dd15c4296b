// The fast evaluator's tables, each built once per run from the model by
// its own constructor and read in place, never changed, by the scorer, the
// rejection bounds and the human recordings.
#ifndef TARNWICK_ISLAND_FAST_TABLES_H
#define TARNWICK_ISLAND_FAST_TABLES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "island.h"

// The source sequence types of all groups, group after group, digested
// from the model's per-group tables (after precalc): per type its profile,
// its flags of allele uniqueness and the frequency of each allele in its
// own group [type][locus], and its isolates; per group its size and its
// largest and smallest type count.
struct SourceTypes {
  explicit SourceTypes(const Island& model);
  int ng, L;
  std::size_t S;
  std::vector<std::size_t> offset;  // first type of each group; offset[ng] = S
  std::vector<int> group_size;
  std::vector<double> count;
  std::vector<int> profile;
  std::vector<unsigned char> unique;
  std::vector<double> own_freq;
  std::vector<double> max_count, min_count;
};

// The source profiles again, [locus][type], for the kernels that read one
// locus of many ancestors at once.
struct ProfilesByLocus {
  explicit ProfilesByLocus(const SourceTypes& types);
  std::vector<int> profile;
};

// Humans with the same alleles have the same likelihoods: each distinct
// profile is scored once.
struct DistinctHumans {
  explicit DistinctHumans(const Island& model);
  std::vector<int> of;                 // distinct human of each row
  std::vector<int> row;                // representative row of each distinct human
  std::vector<int> profile;            // [distinct human][locus]
  std::vector<unsigned char> novel;    // [distinct human][locus]
};

// With few loci, the match pattern of every evaluated profile against
// every ancestor, one bit per locus: a row per distinct profile, shared by
// the types and humans that have it.
struct MatchCodes {
  MatchCodes(const SourceTypes& types, const DistinctHumans& humans);
  bool used;                           // L <= 8
  std::vector<std::uint8_t> codes;     // [distinct profile][type]
  std::vector<int> type_row;           // row of each type
  std::vector<int> human_row;          // row of each distinct human
};

// With many loci, the alleles of each locus numbered in order of first
// appearance among the source types, the loci one after another, so that a
// block of evaluated types can table its factors by code.
struct LaneCodes {
  LaneCodes(const SourceTypes& types, const DistinctHumans& humans, bool patterned);
  bool used = false;                   // scored by the lane kernels
  std::size_t codes = 0;               // allele codes of all loci together
  std::vector<int> base;               // first code of each locus
  std::vector<int> type_code;          // [type][locus]: code of its allele
  std::vector<int> lane_index;         // [type][locus]: code x lanes
  std::vector<int> human_code;         // [distinct human][locus]: code, or -1
};

struct FastTables {
  explicit FastTables(const Island& model);
  SourceTypes types;
  ProfilesByLocus by_locus;
  DistinctHumans humans;
  MatchCodes match;
  LaneCodes lanes;
};

#endif
