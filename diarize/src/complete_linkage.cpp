#include <algorithm>
#include <bit>
#include <numeric>

#include "linkage.hpp"

namespace kelvanto::diarize {

namespace {

// A float's place in the IEEE total order; finite values only here.
std::int32_t order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

struct Merge {
  float distance;
  std::uint32_t kept;  // the smaller slot, which names the merged cluster
  std::uint32_t gone;
};

constexpr std::uint32_t kNone = UINT32_MAX;

}  // namespace

// Complete linkage never brings a merged cluster nearer to a third than the nearer of its two
// parts, and with the tie broken by the pair's slots (a cluster's slot is its smallest member) that
// still holds in the total order of (distance, i, j). So every pair of mutual nearest neighbours is
// a pair the greedy loop merges too, at the same key: following chains of nearest neighbours
// finds the same merges with O(n) work each, and sorting them by key gives the greedy's order.
Labels complete_linkage_chain(const AgglomerativeClusterer& clusterer, DistanceTriangle& d) {
  const std::size_t n = d.size();
  const auto* count_rule = std::get_if<ClusterCount>(&clusterer.stop);
  const auto* threshold_rule = std::get_if<DistanceThreshold>(&clusterer.stop);
  const std::span<float> values = d.values();
  std::vector<std::int64_t> row(n);
  for (std::size_t k = 0; k < n; ++k) row[k] = d.row_start(k);

  std::vector<std::uint32_t> active(n);  // ascending
  std::iota(active.begin(), active.end(), 0u);
  std::vector<Merge> merges;
  merges.reserve(n - 1);
  std::vector<std::uint32_t> chain;

  while (active.size() > 1) {
    if (chain.empty()) chain.push_back(active.front());
    const std::uint32_t x = chain.back();
    // The nearest active cluster of x, the smaller slot on a tie.
    const auto split = std::lower_bound(active.begin(), active.end(), x);
    std::uint32_t y = kNone;
    std::int32_t best = 0;
    for (auto it = active.begin(); it != split; ++it) {
      const std::int32_t key = order_key(values[row[*it] + x]);
      if (y == kNone || key < best) {
        y = *it;
        best = key;
      }
    }
    const std::int64_t own = row[x];
    for (auto it = split + 1; it != active.end(); ++it) {
      const std::int32_t key = order_key(values[own + *it]);
      if (y == kNone || key < best) {
        y = *it;
        best = key;
      }
    }
    const float dist = std::bit_cast<float>(best ^ ((best >> 31) & 0x7fffffff));
    if (threshold_rule != nullptr && dist > threshold_rule->distance) {
      // Nothing comes nearer to x as the others merge: it stays as it is. Its chain had only x,
      // since each link is at least as near as the one before.
      active.erase(split);
      chain.clear();
      continue;
    }
    if (chain.size() < 2 || chain[chain.size() - 2] != y) {
      chain.push_back(y);
      continue;
    }
    chain.resize(chain.size() - 2);
    const std::uint32_t kept = std::min(x, y);
    const std::uint32_t gone = std::max(x, y);
    merges.push_back({dist, kept, gone});
    for (const std::uint32_t k : active) {
      if (k == kept || k == gone) continue;
      float* dk = k < kept ? &values[row[k] + kept] : &values[row[kept] + k];
      const float dg = k < gone ? values[row[k] + gone] : values[row[gone] + k];
      if (*dk < dg) *dk = dg;
    }
    active.erase(std::lower_bound(active.begin(), active.end(), gone));
  }

  std::sort(merges.begin(), merges.end(), [](const Merge& a, const Merge& b) {
    const auto ka = order_key(a.distance);
    const auto kb = order_key(b.distance);
    if (ka != kb) return ka < kb;
    return a.kept != b.kept ? a.kept < b.kept : a.gone < b.gone;
  });
  std::size_t applied = merges.size();
  if (count_rule != nullptr) {
    const std::uint64_t keep = std::max<std::uint64_t>(count_rule->count, 1);
    applied = std::min<std::uint64_t>(applied, keep < n ? n - keep : 0);
  }
  // Each cluster's slot is its smallest member, so the merges link each gone slot to its kept one.
  std::vector<std::uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  for (std::size_t m = 0; m < applied; ++m) parent[merges[m].gone] = merges[m].kept;
  Labels labels(n, 0);
  std::uint32_t next = 0;
  for (std::size_t k = 0; k < n; ++k) {
    labels[k] = parent[k] == k ? next++ : labels[parent[k]];
  }
  return labels;
}

}  // namespace kelvanto::diarize
