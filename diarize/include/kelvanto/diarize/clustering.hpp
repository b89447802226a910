#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace kelvanto::diarize {

using Embedding = std::vector<float>;
using Labels = std::vector<std::uint32_t>;

// A clustering method: one label per embedding, numbered from 0 in the order of each cluster's
// first member. Never fails.
class Clusterer {
 public:
  virtual ~Clusterer() = default;
  virtual Labels cluster(std::span<const Embedding> embeddings) const = 0;
  // The working memory a call on `n` embeddings needs, in bytes, so a caller can refuse a run
  // that would not fit before starting it.
  virtual std::uint64_t working_bytes(std::size_t n) const = 0;
};

enum class ClusterMethod : std::uint8_t { Agglomerative = 0, Hdbscan = 1, Plda = 2 };

struct ClusterCount {
  std::uint64_t count;
};
struct DistanceThreshold {
  float distance;
};
using StopRule = std::variant<ClusterCount, DistanceThreshold>;

enum class Linkage : std::uint8_t { Complete = 0, Single = 1, Average = 2 };

struct AgglomerativeClusterer final : Clusterer {
  StopRule stop = DistanceThreshold{0.5f};
  Linkage linkage = Linkage::Complete;

  AgglomerativeClusterer() = default;
  AgglomerativeClusterer(StopRule stop_rule, Linkage link) : stop(stop_rule), linkage(link) {}

  Labels cluster(std::span<const Embedding> embeddings) const override;
  std::uint64_t working_bytes(std::size_t n) const override;
};

Labels agglomerative_cluster(const AgglomerativeClusterer& clusterer, std::span<const Embedding> embeddings);

// Numbers clusters by their smallest member (then their place in the list); inputs in no
// cluster keep 0.
Labels labels_from_clusters(std::span<const std::vector<std::size_t>> clusters, std::size_t n);

// Per embedding: usable when its squared length is above 2^-23, and its length.
struct NormEntry {
  bool usable = false;
  float length = 0;
};
NormEntry embedding_norm(std::span<const float> v);

// 1 − cosine similarity clamped to [−1, 1]; 2.0 when the two cannot be compared.
float cosine_distance(std::span<const float> a, NormEntry na, std::span<const float> b, NormEntry nb);

}  // namespace kelvanto::diarize
