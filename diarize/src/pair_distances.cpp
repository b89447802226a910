#include "pair_distances.hpp"

#include <algorithm>
#include <cmath>

namespace kelvanto::diarize {

namespace {

constexpr float kUsableSquaredLength = 1.1920929e-7f;

// Dot products of `a` with up to 8 equally long vectors at once: each sum still runs in index
// order, the independent sums only keep the processor busy.
template <std::size_t Width>
void dots(std::span<const float> a, const std::span<const float>* bs, float* out) {
  float acc[Width] = {};
  for (std::size_t l = 0; l < a.size(); ++l) {
    const float x = a[l];
    for (std::size_t t = 0; t < Width; ++t) acc[t] += x * bs[t][l];
  }
  for (std::size_t t = 0; t < Width; ++t) out[t] = acc[t];
}

float distance_from_dot(float dot, NormEntry na, NormEntry nb) {
  float c = dot / (na.length * nb.length);
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

bool comparable(std::span<const float> a, NormEntry na, std::span<const float> b, NormEntry nb) {
  return a.size() == b.size() && !a.empty() && na.usable && nb.usable;
}

}  // namespace

NormEntry embedding_norm(std::span<const float> v) {
  float s = 0;
  for (float x : v) s += x * x;
  return {s > kUsableSquaredLength, std::sqrt(s)};
}

float cosine_distance(std::span<const float> a, NormEntry na, std::span<const float> b, NormEntry nb) {
  if (!comparable(a, na, b, nb)) return 2.0f;
  float dot = 0;
  for (std::size_t l = 0; l < a.size(); ++l) dot += a[l] * b[l];
  return distance_from_dot(dot, na, nb);
}

DistanceTriangle pair_distances(std::span<const Embedding> embeddings) {
  const std::size_t n = embeddings.size();
  DistanceTriangle d(n);
  std::vector<NormEntry> norms(n);
  for (std::size_t i = 0; i < n; ++i) norms[i] = embedding_norm(embeddings[i]);

  constexpr std::size_t kWidth = 8;
  std::span<const float> group[kWidth];
  std::size_t group_index[kWidth];
  float out[kWidth];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::span<const float> a = embeddings[i];
    std::size_t filled = 0;
    const auto flush = [&] {
      if (filled == kWidth) {
        dots<kWidth>(a, group, out);
      } else {
        for (std::size_t t = 0; t < filled; ++t) dots<1>(a, &group[t], &out[t]);
      }
      for (std::size_t t = 0; t < filled; ++t) {
        d.set(i, group_index[t], distance_from_dot(out[t], norms[i], norms[group_index[t]]));
      }
      filled = 0;
    };
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::span<const float> b = embeddings[j];
      if (!comparable(a, norms[i], b, norms[j])) {
        d.set(i, j, 2.0f);
        continue;
      }
      group[filled] = b;
      group_index[filled] = j;
      if (++filled == kWidth) flush();
    }
    flush();
  }
  return d;
}

}  // namespace kelvanto::diarize
