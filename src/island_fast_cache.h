// The fast evaluator's cache of group terms. A source type's term depends
// only on its own group's rows of migration, mutation and recombination, so
// terms are kept per group, two slots each, under those rows as their key
// (compared bitwise), and recomputed only for groups whose rows changed.
// The chain's state is never evicted.
#ifndef TARNWICK_ISLAND_FAST_CACHE_H
#define TARNWICK_ISLAND_FAST_CACHE_H

#include <cstddef>
#include <vector>

#include "island.h"

struct Slot {
  std::vector<double> key;
  std::vector<double> terms;
  std::vector<double> factors;  // [type][locus][mismatch, match], when kept
  // The terms times their types' counts, summed, and their magnitudes.
  double weighted = 0.0, weighted_abs = 0.0;
  unsigned long stamp = 0;
  bool valid = false;
};

class SlotCache {
 public:
  explicit SlotCache(int ng);

  // Finds each group's slot for the parameters, or none.
  void look_up(const ModelParameters& p);
  const Slot* current(int g) const { return current_[g]; }
  // The chain's state, per group.
  const std::vector<const Slot*>& state() const { return state_; }
  // The slot group g is scored into: the one that does not hold the
  // chain's state (or, before the chain has one, the one used least
  // recently), marked stale so that an evaluation given up half-way leaves
  // no half-scored group behind.
  Slot* claim(int g);
  // Marks the claimed slot valid under the parameters' key, with its
  // weighted sums over the group's types from `first`.
  void store(int g, Slot* slot, const std::vector<double>& count, std::size_t first);
  // The same with the weighted sums formed already, in the same order.
  void store(int g, Slot* slot, double weighted, double weighted_abs);
  // Where the chain stands after the last evaluation: moved there or stayed.
  void settled(bool accepted);
  // The total over the groups' terms times their counts, in group and type
  // order.
  double total(const std::vector<std::size_t>& offset, const std::vector<double>& count);

 private:
  int ng_;
  std::vector<Slot> slots_;                // two per group
  std::vector<std::vector<double>> keys_;  // of the last look-up, per group
  std::vector<const Slot*> current_;
  std::vector<const Slot*> state_;
  // The returned total after the first g groups, for the last evaluation
  // and for the chain's state: groups up to the first one that differs
  // from the state need not be added again.
  std::vector<double> prefix_, state_prefix_;
  unsigned long clock_ = 0;
};

#endif
