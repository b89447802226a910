#pragma once

#include <vector>

#include "kelvanto/diarize/clustering.hpp"

namespace kelvanto::diarize {

struct PldaModel {
  std::vector<float> mean;                    // length d, the embedding dimension accepted
  std::vector<std::vector<float>> transform;  // r rows of at least d values
  std::vector<float> psi;                     // p ≤ r between-speaker variances

  friend bool operator==(const PldaModel&, const PldaModel&) = default;
};

// Complete linkage on the two-covariance PLDA log-likelihood ratio, merging while the best
// score is at least the threshold.
struct PldaClusterer final : Clusterer {
  PldaModel model;
  double threshold = 0.0;

  PldaClusterer(PldaModel m, double t) : model(std::move(m)), threshold(t) {}
  Labels cluster(std::span<const Embedding> embeddings) const override;
  std::uint64_t working_bytes(std::size_t n) const override;
};

Labels plda_cluster(const PldaClusterer& clusterer, std::span<const Embedding> embeddings);

}  // namespace kelvanto::diarize
