#include "pair_distances.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

namespace {

// Embeddings of one length laid out in panels of kPanel: panel p holds, for each index l, the l-th
// values of embeddings p·kPanel … p·kPanel + kPanel − 1 side by side (zero past the last), so one
// embedding's dot products with a whole panel are plain vector arithmetic. Every sum still runs
// in index order with a rounding after each product and each addition, as the scalar loop has it.
constexpr std::size_t kPanel = 16;
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(float);

void panel_distances(std::span<const Embedding> embeddings, const std::vector<NormEntry>& norms,
                     std::size_t dim, DistanceTriangle& d) {
  const std::size_t n = embeddings.size();
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  std::vector<float> packed(panels * dim * kPanel, 0.0f);
  for (std::size_t j = 0; j < n; ++j) {
    float* column = packed.data() + (j / kPanel) * dim * kPanel + j % kPanel;
    for (std::size_t l = 0; l < dim; ++l) column[l * kPanel] = embeddings[j][l];
  }
  const auto store = [&](std::size_t i, const Lanes* acc, std::size_t p) {
    float out[kPanel];
    std::memcpy(out, acc, sizeof out);
    for (std::size_t t = 0; t < kPanel; ++t) {
      const std::size_t j = p * kPanel + t;
      if (j <= i || j >= n) continue;
      d.set(i, j, norms[i].usable && norms[j].usable ? distance_from_dot(out[t], norms[i], norms[j]) : 2.0f);
    }
  };
  // Two rows at a time share each panel's loads.
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const float* a0 = embeddings[i].data();
    const bool second = i + 2 < n;
    const float* a1 = embeddings[second ? i + 1 : i].data();
    for (std::size_t p = (i + 1) / kPanel; p < panels; ++p) {
      Lanes acc0[kPanel / kLanes] = {};
      Lanes acc1[kPanel / kLanes] = {};
      const float* panel = packed.data() + p * dim * kPanel;
      for (std::size_t l = 0; l < dim; ++l) {
        const Lanes x0 = Lanes{} + a0[l];
        const Lanes x1 = Lanes{} + a1[l];
        for (std::size_t q = 0; q < kPanel / kLanes; ++q) {
          Lanes b;
          std::memcpy(&b, panel + l * kPanel + q * kLanes, sizeof b);
          acc0[q] += x0 * b;
          acc1[q] += x1 * b;
        }
      }
      store(i, acc0, p);
      if (second) store(i + 1, acc1, p);
    }
  }
}

}  // namespace

DistanceTriangle pair_distances(std::span<const Embedding> embeddings) {
  const std::size_t n = embeddings.size();
  DistanceTriangle d(n);
  std::vector<NormEntry> norms(n);
  for (std::size_t i = 0; i < n; ++i) norms[i] = embedding_norm(embeddings[i]);
  const std::size_t dim = n > 0 ? embeddings[0].size() : 0;
  if (dim > 0 && std::all_of(embeddings.begin(), embeddings.end(),
                             [&](const Embedding& e) { return e.size() == dim; })) {
    panel_distances(embeddings, norms, dim, d);
    return d;
  }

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
