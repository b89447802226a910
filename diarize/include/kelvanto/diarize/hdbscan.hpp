#pragma once

#include "kelvanto/diarize/clustering.hpp"

namespace kelvanto::diarize {

// Density-based clustering on cosine distance under mutual reachability; inputs it would call
// noise join the cluster of their nearest clustered input.
struct HdbscanClusterer final : Clusterer {
  std::uint64_t min_cluster_size = 2;  // at least 2 is used
  std::uint64_t min_samples = 1;       // at least 1 is used

  HdbscanClusterer() = default;
  HdbscanClusterer(std::uint64_t mcs, std::uint64_t ms) : min_cluster_size(mcs), min_samples(ms) {}
  Labels cluster(std::span<const Embedding> embeddings) const override;
  std::uint64_t working_bytes(std::size_t n) const override;
};

Labels hdbscan_cluster(const HdbscanClusterer& clusterer, std::span<const Embedding> embeddings);

}  // namespace kelvanto::diarize
