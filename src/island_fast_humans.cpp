/*
 * Computes the log-likelihood of each distinct human under each group's parameters and spreads the
 * results over all humans. distinct_loglik takes by_code when match patterns are in use and
 * by_group otherwise. Both fill values as one run of ng_ entries per distinct human, and each task
 * writes only the entries of its own humans and groups, so the tasks need no lock. as_matrix then
 * copies a run into the row of every human that maps to it.
 */
#include "island_fast_humans.h"

#include <algorithm>
#include <cmath>

#include "checked.h"
#include "interrupts.h"

HumanRecordings::HumanRecordings(const FastTables& t, const FastScorer& scorer)
    : scorer_(scorer),
      types_(t.types),
      ng_(t.types.ng),
      L_(t.types.L),
      S_(t.types.S),
      human_row_(t.humans.row),
      human_of_(t.humans.of),
      patterned_(t.match.used) {
  row_.weights.assign(ng_, 0.0);
  // Each copy takes over the weights already sized to ng_, so this has to follow the assign above.
  group_rows_.assign(ng_, row_);
}

// With few loci, a human's match codes against the ancestors are the same
// under every group's parameters. So the prefix trees of a human's groups
// are built side by side, one lane per group, and each ancestor's code is
// loaded once for all of them; two humans at a time keep enough additions
// in flight. Each lane forms the very sum that score_block forms.
void HumanRecordings::by_code(const ModelParameters& p, std::vector<double>& values,
                              Workers& workers, std::vector<Scratch>& scratches) {
  const std::size_t L = L_;
  const std::size_t K = human_row_.size();
  // One leaf per match pattern of L loci: 7 loci give 128 leaves.
  const std::size_t leaves = std::size_t(1) << L_;
  const int Q = FastScorer::tree_block;
  static_assert(2 * FastScorer::tree_block <= FastScorer::block,
                "two humans' items fit a block's scratch");
  interrupt_poller poller;
  poller.poll();
  // The rows are filled before the round starts, and the tasks only read them.
  for (int g = 0; g < ng_; ++g) group_rows_[g].fill(g, ng_, p);
  // A unit is one human under at most Q groups' parameters.
  const std::size_t chunks = (ng_ + Q - 1) / Q;
  // If Q were 4, ten groups would make 3 units per human, of 4, 4 and 2 groups. Unit 7 would then
  // be human 7 / 3 = 2 with g0 = (7 % 3) * 4 = 4.
  const std::size_t units = K * chunks;
  // An even number, so that units pair up within a task and only the last unit of the round can be
  // left alone.
  const std::size_t per_task = 4;
  workers.run((units + per_task - 1) / per_task, K * S_ * ng_, [&](std::size_t k, int thread) {
    Scratch& scratch = scratches[thread];
    const std::size_t end = std::min(units, (k + 1) * per_task);
    for (std::size_t u0 = k * per_task; u0 < end; u0 += 2) {
      const int sets = static_cast<int>(std::min<std::size_t>(2, end - u0));
      Item items[2][FastScorer::tree_block];
      std::size_t human[2];
      int g0[2], count[2];
      LocusFactors x[FastScorer::max_loci_on_stack];
      for (int e = 0; e < sets; ++e) {
        human[e] = (u0 + e) / chunks;
        g0[e] = static_cast<int>((u0 + e) % chunks) * Q;
        count[e] = std::min(Q, ng_ - g0[e]);
        const std::size_t h = human[e];
        for (int q = 0; q < count[e]; ++q) {
          const GroupRow& row = group_rows_[g0[e] + q];
          Item& item = items[e][q];
          const unsigned char* flagged = scorer_.human_item(h, row, p.b[g0[e] + q], x, item);
          const std::size_t slot = static_cast<std::size_t>(e * Q + q) * L;
          scorer_.fill_item(item, &scratch.F0[slot], &scratch.F1[slot], x, flagged, row.m0);
        }
      }
      for (int s = 0; s < ng_; ++s) {
        const std::size_t first = types_.offset[s];
        const std::size_t n = types_.offset[s + 1] - first;
        logdouble term[2][FastScorer::tree_block];
        // Building a tree costs about the same however many types group s has, so small groups are
        // summed directly. With 5 loci the trees start at 13 types, as 13 * 5 = 65 exceeds 2 * 32.
        // An empty group goes the direct way too.
        if (n * L > 2 * leaves) {
          // Units whose trees are not all plain take the general path
          // first, as it uses the first tree area for its own scratch.
          bool plain[2];
          for (int e = 0; e < sets; ++e) {
            plain[e] = scorer_.plain_trees_ok(items[e], count[e], s);
            if (!plain[e]) scorer_.checked_tree_terms(items[e], count[e], s, scratch, term[e]);
          }
          const double* trees[2];
          const std::uint8_t* codes[2];
          int which[2];
          int m = 0;
          for (int e = 0; e < sets; ++e) {
            if (!plain[e]) continue;
            // Trees are packed by m, not e, so that the kernel gets them without a gap. If only
            // the second human is plain, its tree takes area 0 and which[0] = 1 leads its totals
            // back to term[1].
            double* tree = scratch.tree_scale.data() + m * Q * leaves;
            scorer_.plain_tree_block(items[e], count[e], s, scratch, tree);
            trees[m] = tree;
            // The first item's codes serve all of the human's lanes, as they do not depend on the
            // group's parameters.
            codes[m] = items[e][0].patterns + first;
            which[m++] = e;
          }
          if (m > 0) {
            double totals[2 * FastScorer::tree_block];
            kernels::shared_code_sums(trees, codes, m, types_.count.data() + first, n, totals);
            for (int i = 0; i < m; ++i) {
              // Totals lie Q apart for each tree even when a unit has fewer groups, and the lanes
              // past count are not read.
              for (int q = 0; q < count[which[i]]; ++q) {
                term[which[i]][q] = plain_total(totals[i * Q + q]);
              }
            }
          }
        } else {
          for (int e = 0; e < sets; ++e) {
            for (int q = 0; q < count[e]; ++q) term[e][q] = scorer_.direct_sum(items[e][q], s, scratch);
          }
        }
        for (int e = 0; e < sets; ++e) {
          for (int q = 0; q < count[e]; ++q) {
            // Each item keeps its ng_ shares side by side, in the order of s, because item_total
            // below takes them as one run.
            scratch.groups[static_cast<std::size_t>(e * Q + q) * ng_ + s] =
                scorer_.group_share(term[e][q], s);
          }
        }
      }
      for (int e = 0; e < sets; ++e) {
        for (int q = 0; q < count[e]; ++q) {
          const logdouble total =
              scorer_.item_total(&scratch.groups[static_cast<std::size_t>(e * Q + q) * ng_]);
          values[human[e] * ng_ + g0[e] + q] = total.exponent + std::log(total.scale);
        }
      }
    }
  });
}

// The humans' likelihoods one group's parameters at a time, blocks of
// humans as evaluated profiles.
void HumanRecordings::by_group(const ModelParameters& p, std::vector<double>& values,
                               Workers& workers, std::vector<Scratch>& scratch) {
  const std::size_t K = human_row_.size();
  interrupt_poller poller;
  for (int g = 0; g < ng_; ++g) {
    poller.poll();
    // row_ is shared by the tasks and refilled for each group, so one group's round must be over
    // before the next fill.
    row_.fill(g, ng_, p);
    const GroupRow& row = row_;
    const std::vector<std::vector<double>>& pool = p.b[g];
    const std::size_t tb = scorer_.task_items();
    const std::size_t blocks = (K + tb - 1) / tb;
    workers.run(blocks, K * S_, [&](std::size_t k, int thread) {
      const std::size_t k0 = k * tb;
      const int count = static_cast<int>(std::min<std::size_t>(tb, K - k0));
      // The first callback prepares item q of the block and the second receives its term; both add
      // k0 to find the human. With K = 10 and tb = 4, the third block starts at k0 = 8 and holds 2
      // humans.
      scorer_.score_items(count, scratch[thread], row.m0, [&](int q, Item& item, LocusFactors* factors) {
        return scorer_.human_item(k0 + q, row, pool, factors, item);
      }, [&](int q, const Item&, double term) { values[(k0 + q) * ng_ + g] = term; });
    });
  }
}

std::vector<double> HumanRecordings::distinct_loglik(const ModelParameters& p, Workers& workers,
                                                     std::vector<Scratch>& scratch) {
  std::vector<double> values(human_row_.size() * ng_, 0.0);
  if (patterned_) {
    by_code(p, values, workers, scratch);
  } else {
    by_group(p, values, workers, scratch);
  }
  return values;
}

Rcpp::NumericMatrix HumanRecordings::as_matrix(const std::vector<double>& values) const {
  const int H = static_cast<int>(human_of_.size());
  Rcpp::NumericMatrix result = checked::zero_matrix(H, ng_);
  for (int h = 0; h < H; ++h) {
    for (int g = 0; g < ng_; ++g) {
      // Humans with the same index in human_of_ get equal rows: for indices 0, 1, 0, rows 0 and 2
      // both read the run that starts at values[0].
      checked::set(result, h, g, values[static_cast<std::size_t>(human_of_[h]) * ng_ + g]);
    }
  }
  return result;
}

