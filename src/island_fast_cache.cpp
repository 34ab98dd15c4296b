/*
 * Keeps each group's scored terms in two slots, so that going back to known parameters needs no
 * scoring. look_up forms every group's key and points current_ at the slot that matches, or at
 * null; a group that missed is then claimed, filled and stored. total needs a slot in current_ for
 * every group. settled comes after it, since it copies both current_ and the partial sums that
 * total left in prefix_.
 */
#include "island_fast_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Everything group g's terms depend on.
void group_key(int g, int ng, const ModelParameters& p, std::vector<double>& key) {
  key.clear();
  for (int s = 0; s < ng; ++s) key.push_back(p.migration(g, s));
  key.push_back(p.mutation(g, 0));
  key.push_back(p.mutation(g, 1));
  key.push_back(p.recombination(g, 0));
  key.push_back(p.recombination(g, 1));
}

}  // namespace

SlotCache::SlotCache(int ng)
    : ng_(ng),
      slots_(2 * static_cast<std::size_t>(ng)),
      keys_(ng),
      current_(ng, nullptr),
      state_(ng, nullptr),
      prefix_(ng + 1, 0.0),
      state_prefix_(ng + 1, 0.0) {
  for (std::vector<double>& key : keys_) key.reserve(ng + 4);
}

void SlotCache::look_up(const ModelParameters& p) {
  for (int g = 0; g < ng_; ++g) {
    std::vector<double>& key = keys_[g];
    group_key(g, ng_, p, key);
    current_[g] = nullptr;
    for (int k = 0; k < 2; ++k) {
      const Slot* slot = &slots_[2 * g + k];
      // valid is tested first because a slot never stored has an empty key, too short for memcmp
      // to read. Comparing bits lets a NaN match itself and keeps 0.0 apart from -0.0.
      if (slot->valid &&
          std::memcmp(slot->key.data(), key.data(), key.size() * sizeof(double)) == 0) {
        current_[g] = slot;
        break;
      }
    }
  }
}

Slot* SlotCache::claim(int g) {
  Slot* a = &slots_[2 * g];
  Slot* z = &slots_[2 * g + 1];
  Slot* slot = state_[g] == a ? z
               : state_[g] == z ? a
               : (!a->valid || (z->valid && a->stamp <= z->stamp)) ? a : z;
  slot->valid = false;
  return slot;
}

void SlotCache::store(int g, Slot* slot, const std::vector<double>& count, std::size_t first) {
  double weighted = 0.0, weighted_abs = 0.0;
  for (std::size_t i = 0; i < slot->terms.size(); ++i) {
    const double x = slot->terms[i] * count[first + i];
    weighted += x;
    weighted_abs += std::fabs(x);
  }
  store(g, slot, weighted, weighted_abs);
}

void SlotCache::store(int g, Slot* slot, double weighted, double weighted_abs) {
  slot->weighted = weighted;
  slot->weighted_abs = weighted_abs;
  // The key comes from the last look_up, so the terms must have been scored under those same
  // parameters.
  slot->key = keys_[g];
  slot->stamp = ++clock_;
  slot->valid = true;
  current_[g] = slot;
}

void SlotCache::settled(bool accepted) {
  if (accepted) {
    state_ = current_;
    state_prefix_ = prefix_;
  }
}

// A state's slot is never refilled while it is the state, so up to the
// first group whose slot is not the state's the partial sum is the
// state's, operation for operation.
double SlotCache::total(const std::vector<std::size_t>& offset, const std::vector<double>& count) {
  int same = 0;
  while (same < ng_ && current_[same] == state_[same]) ++same;
  // same groups need same + 1 partial sums, counting the leading 0. With three groups of which
  // only group 1 differs, entries 0 and 1 are copied and groups 1 and 2 are added again.
  std::copy(state_prefix_.begin(), state_prefix_.begin() + same + 1, prefix_.begin());
  double total = prefix_[same];
  for (int g = same; g < ng_; ++g) {
    const std::size_t first = offset[g];
    const std::vector<double>& terms = current_[g]->terms;
    for (std::size_t i = 0; i < terms.size(); ++i) total += terms[i] * count[first + i];
    prefix_[g + 1] = total;
  }
  return 0.0 + total;
}
