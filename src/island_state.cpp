// Building the model from the isolate table, and the allele-match tables.
#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "checked.h"
#include "island.h"

namespace {

// Takes indices from zero and reports them from one, as R counts: column 0, row 4 reads "in column
// 1, row 5".
std::string entry_position(int col, int row) {
  return "in column " + std::to_string(col + 1) + ", row " + std::to_string(row + 1);
}

// Rejects tables outside the model (NA, negative ids, no group at all, ids
// whose table size overflows an int) before anything is sized from them.
void check_isolate_table(const Rcpp::IntegerMatrix& isolates) {
  const int nrow = isolates.nrow();
  const int ncol = isolates.ncol();
  const int group_col = ncol - 1;
  bool any_group = false;
  for (int c = 0; c < ncol; ++c) {
    // The first column holds the ST id, the last the group id, and those between them one allele
    // id per locus.
    const char* what = c == 0 ? "ST id" : c == group_col ? "group id" : "allele id";
    for (int r = 0; r < nrow; ++r) {
      const int v = checked::get(isolates, r, c);
      // NA_INTEGER is itself negative, so without this test an NA in the group column would pass
      // as a negative group.
      if (v == NA_INTEGER) {
        Rcpp::stop("isolate table: NA " + entry_position(c, r));
      }
      // A negative group id is allowed: such a row counts neither as a human nor as a source,
      // though its ST and allele ids still affect the table sizes.
      if (c == group_col) {
        if (v >= 0) any_group = true;
      } else if (v < 0) {
        Rcpp::stop("isolate table: negative " + std::string(what) + " " +
                   std::to_string(v) + " " + entry_position(c, r));
      }
      // Tables indexed by id have id + 1 entries, and INT_MAX + 1 would overflow an int.
      if (v == INT_MAX) {
        Rcpp::stop("isolate table: " + std::string(what) + " " + std::to_string(v) + " " +
                   entry_position(c, r) + " is too large (ids must be below " +
                   std::to_string(INT_MAX) + ")");
      }
    }
  }
  // Guarantees a largest group id of at least 0, so that ng + 1 entries is a valid size. A table
  // of human cases alone passes here; check_sampler_arguments refuses it later.
  if (!any_group) {
    Rcpp::stop("isolate table: every group id in column " + std::to_string(ncol) +
               " is negative; human cases are group 0 and sources 1, 2, ...");
  }
}

}  // namespace

namespace {

// The largest request planned in this run. Runs are made on R's thread
// only, one at a time.
double planned_bytes = 0.0;
// Describes the request in planned_bytes; the two are set and cleared together.
std::string planned_message;

}  // namespace

// Refuses a request above the limit at once and otherwise remembers the largest one. Requests of
// 2, 5 and 3 GB that all pass leave the message of the 5 GB one. stop throws, so a refused request
// is not recorded.
void plan_memory(double bytes, const std::string& message) {
  if (bytes > memory_limit_bytes) Rcpp::stop(message);
  if (bytes > planned_bytes) {
    planned_bytes = bytes;
    planned_message = message;
  }
}

// Without this reset, a larger request from an earlier run would keep its message and be blamed
// for a failure in a later one.
void forget_planned_memory() {
  planned_bytes = 0.0;
  planned_message.clear();
}

// Does not return: both branches throw. The general text serves when nothing has been planned
// since the last reset.
void stop_out_of_memory() {
  if (planned_message.empty()) Rcpp::stop("not enough memory for the model's tables");
  Rcpp::stop("not enough memory: " + planned_message);
}

// Takes bytes as a double so that callers can multiply large ids without integer overflow.
void check_table_size(double bytes, const char* what) {
  std::ostringstream text;
  text.precision(3);
  text << "isolate table: " << what << " would need " << bytes / 1e9
       << " GB; renumber the ids densely (0, 1, 2, ...), as island_isolates() does";
  plan_memory(bytes, text.str());
}

// Leaves an empty model with no groups. The 7 loci are only a starting value, which initialise
// replaces with the number the table has.
Island::Island()
    : ng(0),
      group_isolates(0),
      group_st_count(0),
      nloc(7),
      human_alleles(0, 0),
      human_novel(0, 0),
      evolution(0, 0),
      accept(0, 0),
      hum_lik(0) {}

// Every member owns its storage, so there is nothing to free by hand.
Island::~Island() = default;

// Checks the ids and the sizes they imply before building tables from them, then counts the
// isolates, indexes the distinct STs, copies the human profiles and leaves the per-group tables to
// group_tables.
void Island::initialise(Rcpp::IntegerMatrix isolates) {
  const int nrow = isolates.nrow();
  const int ncol = isolates.ncol();
  // Two columns are not loci, the ST id and the group id, so a table of 9 columns has 7 loci.
  nloc = ncol - 2;
  if (ncol < 1) {
    throw Rcpp::index_out_of_bounds(
        "Column index is out of bounds: [index=%i; column extent=%i].", 0, ncol);
  }
  if (nloc < 1 || nrow < 1) {
    throw std::range_error("upper value must be greater than lower value");
  }
  check_isolate_table(isolates);
  const int group_col = nloc + 1;

  // The maxima start from row 0, which the test for nrow < 1 has ensured exists. The number of
  // groups is the largest id, not the number of ids in use: groups 0, 1 and 3 give 3, with group 2
  // empty.
  int new_ng = checked::get(isolates, 0, group_col);
  int max_st = checked::get(isolates, 0, 0);
  for (int r = 1; r < nrow; ++r) {
    new_ng = std::max(new_ng, checked::get(isolates, r, group_col));
    max_st = std::max(max_st, checked::get(isolates, r, 0));
  }
  std::vector<int> max_allele(nloc);
  // Sums the largest id plus one over the loci: largest ids 4 and 9 give 5 + 10 = 15 slots.
  double allele_slots = 0.0;
  for (int l = 0; l < nloc; ++l) {
    int top = checked::get(isolates, 0, l + 1);
    for (int r = 1; r < nrow; ++r) top = std::max(top, checked::get(isolates, r, l + 1));
    max_allele[l] = top;
    allele_slots += static_cast<double>(top) + 1.0;
  }
  // Ids serve directly as indices, so one ST id of 1000000000 asks for about 4 GB however few rows
  // there are.
  check_table_size(4.0 * (static_cast<double>(max_st) + 1.0), "the table indexed by ST id");
  // The frequencies of the ng groups and of the pooled sources, and the
  // sampler's pool b (ng rows and the one row a migration proposal holds
  // aside) all have one entry per allele id.
  check_table_size(8.0 * (2.0 * static_cast<double>(new_ng) + 2.0) * allele_slots,
                   "the allele frequency tables indexed by allele id (with the sampler's pools)");
  // The sampler keeps several ng x ng matrices and one object per group.
  check_table_size(8.0 * 4 * new_ng * static_cast<double>(new_ng) + 512.0 * new_ng,
                   "the migration matrices between source groups");
  ng = new_ng;

  // Source group k is counted at k - 1 and all sources together at index ng. Groups 0, 1, 1, 3, -1
  // give counts 2, 0, 1, 3 and one human.
  Rcpp::IntegerVector counts(ng + 1);
  int nhum = 0;
  for (int r = 0; r < nrow; ++r) {
    const int k = checked::get(isolates, r, group_col);
    if (k >= 1) checked::set(counts, k - 1, checked::get(counts, k - 1) + 1);
    if (k == 0) ++nhum;
  }
  int source_total = 0;
  for (int g = 0; g < ng; ++g) source_total += checked::get(counts, g);
  checked::set(counts, ng, source_total);
  group_isolates = counts;

  Rcpp::Rcout << "Maximum ST is " << max_st << " total isolates is "
              << checked::get(group_isolates, ng) << std::endl;

  // Distinct STs in order of first appearance; a repeated ST keeps the
  // profile of its first row.
  std::vector<int> st_index(static_cast<std::size_t>(max_st) + 1, -1);
  // The inverse of st_index: ST ids 5, 9, 5 give st_index[5] = 0, st_index[9] = 1 and first_row 0,
  // 1. Human rows and rows of negative groups take part too, so a source's profile can come from
  // such a row.
  std::vector<int> first_row;
  for (int r = 0; r < nrow; ++r) {
    const int s = checked::get(isolates, r, 0);
    if (st_index[s] == -1) {
      st_index[s] = static_cast<int>(first_row.size());
      first_row.push_back(r);
    }
  }
  const int nst = static_cast<int>(first_row.size());

  Rcpp::Rcout << "Number of STs is " << nst << " number of humans is " << nhum
              << " Number of loci is " << nloc << " Number of groups is " << ng
              << std::endl;

  human_alleles = Rcpp::IntegerMatrix(nhum, nloc);
  // h advances on human rows alone. Humans keep the table's order, and those sharing an ST each
  // keep a row.
  for (int r = 0, h = 0; r < nrow; ++r) {
    if (checked::get(isolates, r, group_col) != 0) continue;
    for (int l = 0; l < nloc; ++l) {
      checked::set(human_alleles, h, l, checked::get(isolates, r, l + 1));
    }
    ++h;
  }

  // Comes last because it reads ng, nloc and group_isolates, set above.
  group_tables(isolates, st_index, first_row, max_allele);
}

// The per-group tables of initialise: the distinct STs of each group with
// their profiles and isolate counts, and the allele frequencies of each
// group and of all sources pooled.
void Island::group_tables(const Rcpp::IntegerMatrix& isolates, const std::vector<int>& st_index,
                          const std::vector<int>& first_row, const std::vector<int>& max_allele) {
  const int nrow = isolates.nrow();
  const int group_col = nloc + 1;
  const int nst = static_cast<int>(first_row.size());
  check_table_size(4.0 * nst * (static_cast<double>(ng) + 1.0),
                   "the table of ST counts per group");
  // One row per distinct ST, with a column per group and a last one for the pooled sources. Being
  // a size_t, it also keeps the index u * width out of int arithmetic.
  const std::size_t width = static_cast<std::size_t>(ng) + 1;
  std::vector<int> st_group_count(static_cast<std::size_t>(nst) * width, 0);
  Rcpp::IntegerVector st_count(ng + 1);
  for (int r = 0; r < nrow; ++r) {
    const int k = checked::get(isolates, r, group_col);
    if (k - 1 < 0) continue;
    const int g = k - 1;
    const std::size_t u = st_index[checked::get(isolates, r, 0)];
    // A zero cell means the first isolate of this ST in the group, so both tests must precede the
    // increments. An ST found in groups 1 and 2 counts once in each and once in the pooled entry,
    // which can thus be less than the sum over groups.
    if (st_group_count[u * width + g] == 0) checked::set(st_count, g, checked::get(st_count, g) + 1);
    if (st_group_count[u * width + ng] == 0) checked::set(st_count, ng, checked::get(st_count, ng) + 1);
    st_group_count[u * width + g] += 1;
    st_group_count[u * width + ng] += 1;
  }
  group_st_count = st_count;

  allele_freq.assign(ng + 1, std::vector<std::vector<double>>(nloc));
  for (int g = 0; g <= ng; ++g) {
    // The groups and the pooled entry have the same length at a locus, so one allele id indexes
    // them all.
    for (int l = 0; l < nloc; ++l) allele_freq[g][l].assign(max_allele[l] + 1, 0.0);
  }
  group_st_alleles.clear();
  st_isolates.assign(ng, std::vector<double>());
  for (int g = 0; g < ng; ++g) {
    const int Sg = checked::get(group_st_count, g);
    group_st_alleles.push_back(Rcpp::IntegerMatrix(Sg, nloc));
    st_isolates[g].assign(Sg, 0.0);
  }
  std::vector<double> group_size(ng + 1);
  for (int g = 0; g <= ng; ++g) group_size[g] = checked::get(group_isolates, g);

  // The next free row in each group's tables; it ends at that group's count of distinct STs.
  std::vector<int> fill(ng, 0);
  for (int u = 0; u < nst; ++u) {
    const int r = first_row[u];
    for (int g = 0; g < ng; ++g) {
      const int c = st_group_count[static_cast<std::size_t>(u) * width + g];
      if (c <= 0) continue;
      const int i = fill[g];
      for (int l = 0; l < nloc; ++l) {
        checked::set(group_st_alleles[g], i, l, checked::get(isolates, r, l + 1));
      }
      st_isolates[g][i] = c;
      for (int l = 0; l < nloc; ++l) {
        const int a = checked::get(isolates, r, l + 1);
        // Weighted by isolates, not by STs: in a group of 10, STs with 3 and 2 isolates sharing an
        // allele give it 0.3 + 0.2 = 0.5. An empty group never divides by its zero size, because c
        // > 0 is needed to get here.
        allele_freq[g][l][a] += static_cast<double>(c) / group_size[g];
        allele_freq[ng][l][a] += static_cast<double>(c) / group_size[ng];
      }
      fill[g] = i + 1;
    }
  }

  // Running totals: counts 3, 0, 2 give offsets 0, 3, 3, 5, and ST i of group g sits at
  // st_offset[g] + i. An ST in two groups has two positions.
  st_offset.assign(ng + 1, 0);
  for (int g = 0; g < ng; ++g) st_offset[g + 1] = st_offset[g] + checked::get(group_st_count, g);
}

// Needs the tables of initialise. The novelty and uniqueness flags are rebuilt on each call, the
// match tables only on request.
void Island::precalc(bool match_tables) {
  const int H = human_alleles.nrow();
  const int L = nloc;
  const int N = checked::get(group_isolates, ng);
  const std::vector<std::vector<double>>& pooled = allele_freq[ng];

  human_novel = Rcpp::LogicalMatrix(H, L);
  for (int h = 0; h < H; ++h) {
    for (int l = 0; l < L; ++l) {
      const int a = checked::get(human_alleles, h, l);
      // The size test comes first so that the index stays in range. Comparing with exactly 0.0
      // works because the entries start there and only positive shares are added.
      const bool novel = a >= static_cast<int>(pooled[l].size()) || pooled[l][a] == 0.0;
      checked::set(human_novel, h, l, novel ? TRUE : FALSE);
    }
  }

  const std::size_t S = st_offset[ng];
  st_allele_unique.resize(ng);
  for (int g = 0; g < ng; ++g) {
    const int Sg = checked::get(group_st_count, g);
    st_allele_unique[g] = Rcpp::LogicalMatrix(Sg, L);
    for (int i = 0; i < Sg; ++i) {
      for (int l = 0; l < L; ++l) {
        const int a = checked::get(group_st_alleles[g], i, l);
        // Turns the pooled frequency back into a number of source isolates. Rounding can leave it
        // slightly off a whole number, and the bound of 1.1 still separates one carrier from two.
        const double c = static_cast<double>(N) * pooled[l][a];
        const bool unique = 1.1 > c;
        checked::set(st_allele_unique[g], i, l, unique ? TRUE : FALSE);
      }
    }
  }

  // The per-locus match tables serve the straightforward evaluator only;
  // the fast one compares alleles by codes of its own.
  human_st_match.clear();
  st_st_match.clear();
  // Stays false until the tables are complete, so an exception while they are built does not leave
  // them marked as ready.
  match_tables_built = false;
  if (!match_tables) return;
  check_table_size(static_cast<double>(H) * S * L, "the human-to-ST allele match table");
  check_table_size(static_cast<double>(S) * S * L, "the ST-to-ST allele match table");
  // The source profiles, type after type, [type][locus].
  std::vector<int> st_profile(S * L, 0);
  for (int g = 0; g < ng; ++g) {
    for (int i = 0; i < checked::get(group_st_count, g); ++i) {
      for (int l = 0; l < L; ++l) {
        st_profile[(st_offset[g] + i) * L + l] = checked::get(group_st_alleles[g], i, l);
      }
    }
  }
  std::vector<int> humans(static_cast<std::size_t>(H) * L);
  for (int h = 0; h < H; ++h) {
    for (int l = 0; l < L; ++l) humans[static_cast<std::size_t>(h) * L + l] = checked::get(human_alleles, h, l);
  }
  human_st_match.assign(static_cast<std::size_t>(H) * S * L, 0);
  for (int h = 0; h < H; ++h) {
    for (std::size_t u = 0; u < S; ++u) {
      // The L flags of one human and one ST lie together. With S = 5 and L = 7, human 2 and ST 3
      // start at (2 * 5 + 3) * 7 = 91.
      unsigned char* row = &human_st_match[(h * S + u) * L];
      for (int l = 0; l < L; ++l) {
        row[l] = humans[static_cast<std::size_t>(h) * L + l] == st_profile[u * L + l];
      }
    }
  }
  // Both orders of a pair are stored, so a lookup need not sort u and v; the entries of an ST with
  // itself are all 1.
  st_st_match.assign(S * S * L, 0);
  for (std::size_t u = 0; u < S; ++u) {
    for (std::size_t v = 0; v < S; ++v) {
      unsigned char* row = &st_st_match[(u * S + v) * L];
      for (int l = 0; l < L; ++l) row[l] = st_profile[u * L + l] == st_profile[v * L + l];
    }
  }
  match_tables_built = true;
}
