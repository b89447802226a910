/*
 * Groups embeddings by agglomerative clustering and numbers the groups by their smallest member.
 * Pairwise distances are computed once into a triangle; complete linkage over finite distances
 * goes to the chain algorithm, and everything else to the greedy loop here. That loop repeatedly
 * merges the closest pair of active slots, rewrites the distances to the merged slot in place, and
 * repairs the cached nearest partners before the next round. Ties are broken by slot index, so
 * equal input gives equal labels.
 */
#include "kelvanto/diarize/clustering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "linkage.hpp"

namespace kelvanto::diarize {

namespace {

// The IEEE 754 total order of a float as a signed integer (−0 before +0, NaN after +∞).
std::int32_t total_order_key(float x) {
  auto bits = std::bit_cast<std::int32_t>(x);
  // For a negative float the shift gives all ones, so the lower 31 bits flip and larger magnitudes
  // sort lower. −0 becomes −1 while +0 stays 0.
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// Orders (distance, index) pairs: distance in the IEEE total order, then the index.
bool before(float da, std::uint32_t a, float db, std::uint32_t b) {
  const auto ka = total_order_key(da);
  const auto kb = total_order_key(db);
  return ka != kb ? ka < kb : a < b;
}

constexpr std::uint32_t kNone = UINT32_MAX;

// A NaN operand gives way to the other one, so the result is NaN only when both are.
float larger(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

float smaller(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace

// For n = 5 and clusters {3,4}, {0,2}, {1}, the smallest members 3, 0, 1 rank them 2, 0, 1, giving
// labels 0, 1, 0, 2, 2. An empty cluster takes n as its key and sorts after those with valid
// members.
Labels labels_from_clusters(std::span<const std::vector<std::size_t>> clusters, std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (smallest member, position)
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const auto& members = clusters[c];
    order.emplace_back(members.empty() ? n : *std::min_element(members.begin(), members.end()), c);
  }
  std::sort(order.begin(), order.end());
  Labels labels(n, 0);
  for (std::size_t r = 0; r < order.size(); ++r) {
    for (std::size_t member : clusters[order[r].second]) {
      if (member < n) labels[member] = static_cast<std::uint32_t>(r);
    }
  }
  return labels;
}

Labels AgglomerativeClusterer::cluster(std::span<const Embedding> embeddings) const {
  return agglomerative_cluster(*this, embeddings);
}

std::uint64_t AgglomerativeClusterer::working_bytes(std::size_t n) const {
  // The guard keeps n - 1 from wrapping at n = 0. For n = 1000 there are 499500 pairs, so the
  // estimate is 1998000 + 64000 = 2062000 bytes.
  const std::uint64_t pairs = n < 2 ? 0 : std::uint64_t{n} * (n - 1) / 2;
  // The distance triangle, and per slot its nearest partner and members.
  return pairs * sizeof(float) + std::uint64_t{n} * 64;
}

Labels agglomerative_cluster(const AgglomerativeClusterer& clusterer, std::span<const Embedding> embeddings) {
  if (embeddings.size() < 2) return Labels(embeddings.size(), 0);
  DistanceTriangle d = pair_distances(embeddings);
  const auto values = d.values();
  // The chain orders distances without any NaN or infinity handling, so one non-finite value sends
  // the whole input to the greedy loop.
  if (clusterer.linkage == Linkage::Complete &&
      std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
    return complete_linkage_chain(clusterer, d);
  }
  return greedy_linkage(clusterer, std::move(d));
}

// Each slot keeps its nearest partner among the higher active slots, so the smallest pair is
// found by one pass over the slots, and the working memory is the distance triangle alone.
Labels greedy_linkage(const AgglomerativeClusterer& clusterer, DistanceTriangle d) {
  const std::size_t n = d.size();
  if (n < 2) return Labels(n, 0);
  std::vector<std::vector<std::size_t>> members(n);
  for (std::size_t k = 0; k < n; ++k) members[k] = {k};
  std::vector<std::uint8_t> active(n, 1);
  std::vector<std::uint32_t> nearest(n, kNone);
  std::vector<float> nearest_distance(n, 0.0f);
  std::size_t m = n;

  // A NaN distance is never current, so such a pair never merges.
  const auto refresh = [&](std::uint32_t i) {
    nearest[i] = kNone;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      if (active[j] == 0) continue;
      const float dij = d.at(i, j);
      if (std::isnan(dij)) continue;
      if (nearest[i] == kNone || before(dij, j, nearest_distance[i], nearest[i])) {
        nearest[i] = j;
        nearest_distance[i] = dij;
      }
    }
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) refresh(i);

  const auto* count_rule = std::get_if<ClusterCount>(&clusterer.stop);
  const auto* threshold_rule = std::get_if<DistanceThreshold>(&clusterer.stop);

  while (true) {
    // A requested count of 0 is treated as 1, and a count of n or more stops before the first
    // merge.
    if (count_rule != nullptr && m <= std::max<std::uint64_t>(count_rule->count, 1)) break;
    if (threshold_rule != nullptr && m == 1) break;

    std::uint32_t i = kNone;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (active[k] == 0 || nearest[k] == kNone) continue;
      if (i == kNone || before(nearest_distance[k], k, nearest_distance[i], i)) i = k;
    }
    // No active slot has a usable partner left, for example because the remaining distances are
    // all NaN.
    if (i == kNone) break;
    const std::uint32_t j = nearest[i];
    const float dist = nearest_distance[i];
    if (std::isinf(dist)) break;
    // A distance equal to the threshold still merges. Infinite distances have already stopped the
    // loop, even under an infinite threshold.
    if (threshold_rule != nullptr && dist > threshold_rule->distance) break;

    const auto size_i = static_cast<float>(members[i].size());
    const auto size_j = static_cast<float>(members[j].size());
    // Cleared before the updates so that neither this loop nor refresh picks j again; its old
    // distances stay readable in d. Since j > i, the merged cluster keeps its smallest member as
    // its slot.
    active[j] = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (active[k] == 0 || k == i) continue;
      const float dik = d.at(i, k);
      const float djk = d.at(j, k);
      float merged = 0;
      switch (clusterer.linkage) {
        case Linkage::Complete:
          merged = larger(dik, djk);
          break;
        case Linkage::Single:
          merged = smaller(dik, djk);
          break;
        case Linkage::Average:
          // Weighted by the sizes before the merge: sizes 2 and 1 at distances 0.3 and 0.6 give
          // 0.4.
          merged = (dik * size_i + djk * size_j) / (size_i + size_j);
          break;
      }
      if (std::bit_cast<std::uint32_t>(merged) != std::bit_cast<std::uint32_t>(dik)) d.set(i, k, merged);
      if (k < i) {
        // Row k holds the pair (k, i): its nearest partner may have moved.
        if (nearest[k] == i || nearest[k] == j) {
          // The merged distance can be larger than the one cached, so another partner may now be
          // nearer and the row is scanned again.
          refresh(k);
        } else if (!std::isnan(merged) &&
                   (nearest[k] == kNone || before(merged, i, nearest_distance[k], nearest[k]))) {
          nearest[k] = i;
          nearest_distance[k] = merged;
        }
      } else if (nearest[k] == j) {
        refresh(k);
      }
    }
    // Row i is rescanned only after all its distances have been rewritten.
    refresh(i);
    members[i].insert(members[i].end(), members[j].begin(), members[j].end());
    members[j].clear();
    members[j].shrink_to_fit();
    --m;
  }

  std::vector<std::vector<std::size_t>> clusters;
  for (std::size_t k = 0; k < n; ++k) {
    if (active[k] != 0) clusters.push_back(std::move(members[k]));
  }
  return labels_from_clusters(clusters, n);
}

}  // namespace kelvanto::diarize
