#include "kelvanto/diarize/clustering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>

#include "pair_distances.hpp"

namespace kelvanto::diarize {

namespace {

// The IEEE 754 total order of a float as a signed integer (−0 before +0, NaN after +∞).
std::int32_t total_order_key(float x) {
  auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}

// 12 bytes: a queue of n²/2 of them is the largest piece of working memory.
struct Candidate {
  float distance;
  std::uint32_t i;
  std::uint32_t j;
};

// True when a comes after b, so the heap yields the smallest candidate first.
bool later(const Candidate& a, const Candidate& b) {
  const auto ka = total_order_key(a.distance);
  const auto kb = total_order_key(b.distance);
  if (ka != kb) return ka > kb;
  if (a.i != b.i) return a.i > b.i;
  return a.j > b.j;
}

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
  const std::uint64_t pairs = n < 2 ? 0 : std::uint64_t{n} * (n - 1) / 2;
  // The distance triangle and the queue at its largest (the start, plus room before compaction).
  return pairs * sizeof(float) + 2 * pairs * sizeof(Candidate) + std::uint64_t{n} * 64;
}

Labels agglomerative_cluster(const AgglomerativeClusterer& clusterer, std::span<const Embedding> embeddings) {
  const std::size_t n = embeddings.size();
  if (n < 2) return Labels(n, 0);

  DistanceTriangle d = pair_distances(embeddings);
  std::vector<Candidate> queue;
  queue.reserve(d.pairs());
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    for (std::uint32_t j = i + 1; j < n; ++j) queue.push_back({d.at(i, j), i, j});
  }
  std::make_heap(queue.begin(), queue.end(), later);

  std::vector<std::vector<std::size_t>> members(n);
  for (std::size_t k = 0; k < n; ++k) members[k] = {k};
  std::vector<std::uint8_t> active(n, 1);
  std::size_t m = n;

  const auto* count_rule = std::get_if<ClusterCount>(&clusterer.stop);
  const auto* threshold_rule = std::get_if<DistanceThreshold>(&clusterer.stop);
  const auto is_current = [&](const Candidate& c) {
    return active[c.i] != 0 && active[c.j] != 0 && d.at(c.i, c.j) == c.distance;
  };

  while (true) {
    if (count_rule != nullptr && m <= std::max<std::uint64_t>(count_rule->count, 1)) break;
    if (threshold_rule != nullptr && m == 1) break;

    std::optional<Candidate> next;
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), later);
      const Candidate c = queue.back();
      queue.pop_back();
      if (is_current(c)) {
        next = c;
        break;
      }
    }
    if (!next) break;
    const float dist = next->distance;
    if (std::isinf(dist)) break;
    if (threshold_rule != nullptr && dist > threshold_rule->distance) break;

    const std::uint32_t i = next->i;
    const std::uint32_t j = next->j;
    const auto size_i = static_cast<float>(members[i].size());
    const auto size_j = static_cast<float>(members[j].size());
    for (std::uint32_t k = 0; k < n; ++k) {
      if (active[k] == 0 || k == i || k == j) continue;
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
          merged = (dik * size_i + djk * size_j) / (size_i + size_j);
          break;
      }
      if (std::bit_cast<std::uint32_t>(merged) != std::bit_cast<std::uint32_t>(dik)) {
        d.set(i, k, merged);
        queue.push_back({merged, std::min(i, k), std::max(i, k)});
        std::push_heap(queue.begin(), queue.end(), later);
      }
    }
    members[i].insert(members[i].end(), members[j].begin(), members[j].end());
    members[j].clear();
    members[j].shrink_to_fit();
    active[j] = 0;
    --m;

    // Lazy deletion leaves entries that can never be current; dropping them changes nothing
    // about the order of the others and keeps the queue within the pairs still possible.
    const std::uint64_t live_pairs = std::uint64_t{m} * (m - 1) / 2;
    if (queue.size() > 2 * live_pairs + n) {
      std::erase_if(queue, [&](const Candidate& c) { return !is_current(c); });
      std::make_heap(queue.begin(), queue.end(), later);
    }
  }

  std::vector<std::vector<std::size_t>> clusters;
  for (std::size_t k = 0; k < n; ++k) {
    if (active[k] != 0) clusters.push_back(std::move(members[k]));
  }
  return labels_from_clusters(clusters, n);
}

}  // namespace kelvanto::diarize
