/*
 * Digests an Island model into flat arrays that FastScorer refers to rather than copies, so they
 * must outlive it. Source types are laid out first, groups end to end, and the other tables index
 * ancestors in that order. Humans are then reduced to distinct profiles. With at most eight loci,
 * source and human profiles are compared with every source type into one match byte per pair. With
 * more, alleles get dense codes for the lane kernels, unless there are too many codes; then
 * neither coding is used and the scorer compares alleles directly.
 */
#include "island_fast_tables.h"

#include <algorithm>
#include <limits>
#include <map>

#include "checked.h"
#include "island_kernels.h"

namespace {

// Match codes are tabled (one byte per pair) up to this many loci.
const int max_patterned_loci = 8;

// Codes of all loci together past which the lane kernels' factor table
// (codes x lanes doubles per thread) would no longer sit in a core's cache;
// such tables are scored ancestor by ancestor instead.
const std::size_t max_lane_codes = 2048;

}  // namespace

// Type i of group g gets the global index u = offset[g] + i, so a sequence type present in two
// groups has two entries, each with its own count and frequencies.
SourceTypes::SourceTypes(const Island& model)
    : ng(model.ng), L(model.nloc), S(model.st_offset[model.ng]), offset(model.st_offset) {
  check_table_size(17.0 * static_cast<double>(S) * L, "the digest of the source types");
  profile.assign(S * L, 0);
  unique.assign(S * L, 0);
  own_freq.assign(S * L, 0.0);
  count.assign(S, 0.0);
  group_size.assign(ng, 0);
  max_count.assign(ng, 0.0);
  // A group without types keeps infinity here and 0 in max_count, which lets it pass the scorer's
  // tests on the range of counts.
  min_count.assign(ng, std::numeric_limits<double>::infinity());
  for (int g = 0; g < ng; ++g) {
    group_size[g] = checked::get(model.group_isolates, g);
    const int Sg = checked::get(model.group_st_count, g);
    for (int i = 0; i < Sg; ++i) {
      const std::size_t u = offset[g] + i;
      count[u] = model.st_isolates[g][i];
      max_count[g] = std::max(max_count[g], count[u]);
      min_count[g] = std::min(min_count[g], count[u]);
      for (int l = 0; l < L; ++l) {
        const int a = checked::get(model.group_st_alleles[g], i, l);
        profile[u * L + l] = a;
        own_freq[u * L + l] = model.allele_freq[g][l][a];
        unique[u * L + l] = checked::get(model.st_allele_unique[g], i, l) != 0;
      }
    }
  }
}

// Transposes the profiles so that one locus of successive ancestors is contiguous, as the
// sixteen-wide products read it. With L = 7 and S = 100, locus 2 of type 3 moves from 3 x 7 + 2 =
// 23 to 2 x 100 + 3 = 203.
ProfilesByLocus::ProfilesByLocus(const SourceTypes& types) {
  const std::size_t S = types.S, L = types.L;
  // Its own table is refused with the sized message before it exists.
  check_table_size(4.0 * S * L, "the fast evaluator's table of alleles by locus");
  profile.assign(S * L, 0);
  for (std::size_t u = 0; u < S; ++u) {
    for (std::size_t l = 0; l < L; ++l) profile[l * S + u] = types.profile[u * L + l];
  }
}

DistinctHumans::DistinctHumans(const Island& model) {
  const std::size_t L = model.nloc;
  const std::size_t H = model.human_alleles.nrow();
  std::map<std::vector<int>, int> seen;
  std::vector<int> alleles(L);
  of.assign(H, 0);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t l = 0; l < L; ++l) alleles[l] = checked::get(model.human_alleles, h, l);
    // A new profile takes the next number; a repeated one leaves the map alone and yields its
    // earlier number. Humans A, B, A give row = {0, 1} and of = {0, 1, 0}.
    auto found = seen.emplace(alleles, static_cast<int>(row.size()));
    if (found.second) {
      row.push_back(h);
      profile.insert(profile.end(), alleles.begin(), alleles.end());
      // The flags of the first human with a profile stand for all its duplicates.
      for (std::size_t l = 0; l < L; ++l) {
        novel.push_back(checked::get(model.human_novel, h, l) != 0);
      }
    }
    of[h] = found.first->second;
  }
}

MatchCodes::MatchCodes(const SourceTypes& types, const DistinctHumans& humans)
    : used(types.L <= max_patterned_loci) {
  if (!used) return;
  const std::size_t S = types.S, L = types.L;
  // A row of match codes depends only on the evaluated profile, so types
  // of one sequence type in several groups, and humans of a source type's
  // profile, share one row.
  std::map<std::vector<int>, int> rows;
  auto row_of = [&](const int* a) {
    return rows.emplace(std::vector<int>(a, a + L), static_cast<int>(rows.size())).first->second;
  };
  type_row.assign(S, 0);
  for (std::size_t u = 0; u < S; ++u) type_row[u] = row_of(&types.profile[u * L]);
  const std::size_t K = humans.row.size();
  human_row.assign(K, 0);
  for (std::size_t k = 0; k < K; ++k) human_row[k] = row_of(&humans.profile[k * L]);
  // The number of distinct rows is known only once all types and humans are numbered, so the size
  // is checked here, just before allocation.
  check_table_size(static_cast<double>(rows.size()) * S,
                   "the fast evaluator's table of allele match codes");
  codes.assign(rows.size() * S, 0);
  for (const auto& r : rows) {
    std::uint8_t* out = &codes[static_cast<std::size_t>(r.second) * S];
    for (std::size_t v = 0; v < S; ++v) {
      std::uint8_t c = 0;
      for (std::size_t l = 0; l < L; ++l) {
        // Bit l is set where the alleles agree: profiles (4, 7, 2) and (4, 1, 2) give 1 + 4 = 5.
        // Eight loci just fill the byte.
        c |= static_cast<std::uint8_t>((r.first[l] == types.profile[v * L + l]) << l);
      }
      out[v] = c;
    }
  }
}

LaneCodes::LaneCodes(const SourceTypes& types, const DistinctHumans& humans, bool patterned) {
  if (patterned) return;
  const std::size_t S = types.S, L = types.L;
  base.assign(L + 1, 0);
  type_code.assign(S * L, 0);
  std::vector<std::map<int, int>> numbers(L);
  for (std::size_t l = 0; l < L; ++l) {
    for (std::size_t u = 0; u < S; ++u) {
      auto found = numbers[l].emplace(types.profile[u * L + l], static_cast<int>(numbers[l].size()));
      type_code[u * L + l] = found.first->second;
    }
    // Codes of locus l run from base[l] up to base[l + 1] - 1. Loci with 3 and 2 distinct alleles
    // give base = {0, 3, 5}, so local number 1 at the second becomes code 4.
    base[l + 1] = base[l] + static_cast<int>(numbers[l].size());
  }
  codes = static_cast<std::size_t>(base[L]);
  used = codes <= max_lane_codes;
  if (!used) {
    type_code.clear();
    return;
  }
  lane_index.assign(S * L, 0);
  for (std::size_t u = 0; u < S; ++u) {
    for (std::size_t l = 0; l < L; ++l) {
      type_code[u * L + l] += base[l];
      lane_index[u * L + l] = type_code[u * L + l] * kernels::lanes;
    }
  }
  const std::size_t K = humans.row.size();
  // An allele that no source type has at the locus stays -1; the factor table then gets no match
  // entry for it, and every ancestor counts as a mismatch.
  human_code.assign(K * L, -1);
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t l = 0; l < L; ++l) {
      const auto found = numbers[l].find(humans.profile[k * L + l]);
      if (found != numbers[l].end()) human_code[k * L + l] = base[l] + found->second;
    }
  }
}

// Members are initialised in the order the class declares them, whatever the order here, so types
// and humans must be declared before match, and match before lanes.
FastTables::FastTables(const Island& model)
    : types(model),
      by_locus(types),
      humans(model),
      match(types, humans),
      lanes(types, humans, match.used) {}
