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
// in index order with a rounding after each product and each addition, as the scalar loop has it,
// whatever the vector width.
constexpr std::size_t kPanel = 16;
// Rows computed together share each panel load; a block of rows goes over each panel while it is
// in the first-level cache.
constexpr std::size_t kRows = 4;
constexpr std::size_t kBlock = 32;

// The two vector widths, unaligned.
using Lanes4 = float __attribute__((vector_size(16), aligned(4)));
using Lanes8 = float __attribute__((vector_size(32), aligned(4)));

struct Panels {
  std::span<const Embedding> embeddings;
  const std::vector<NormEntry>& norms;
  std::size_t dim;
  std::vector<float> packed;
};

void store(const Panels& in, std::size_t i, const float* dots, std::size_t p, DistanceTriangle& d) {
  const std::size_t n = in.embeddings.size();
  const std::span<float> values = d.values();
  const std::int64_t row = d.row_start(i);
  const NormEntry ni = in.norms[i];
  for (std::size_t t = p * kPanel <= i ? i + 1 - p * kPanel : 0; t < kPanel; ++t) {
    const std::size_t j = p * kPanel + t;
    if (j >= n) break;
    const NormEntry nj = in.norms[j];
    values[row + static_cast<std::int64_t>(j)] =
        ni.usable && nj.usable ? distance_from_dot(dots[t], ni, nj) : 2.0f;
  }
}

template <class Lanes>
[[gnu::always_inline]] inline void panel_distances_with(const Panels& in, DistanceTriangle& d) {
  constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
  constexpr std::size_t kPerRow = kPanel / kWidth;
  const std::size_t n = in.embeddings.size();
  const std::size_t dim = in.dim;
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  for (std::size_t i0 = 0; i0 + 1 < n; i0 += kBlock) {
    const std::size_t block_end = std::min(i0 + kBlock, n - 1);
    for (std::size_t p = (i0 + 1) / kPanel; p < panels; ++p) {
      const float* panel = in.packed.data() + p * dim * kPanel;
      for (std::size_t i = i0; i < block_end; i += kRows) {
        if (p < (i + 1) / kPanel) continue;
        const float* a[kRows];
        for (std::size_t r = 0; r < kRows; ++r) a[r] = in.embeddings[std::min(i + r, n - 1)].data();
        Lanes acc[kRows][kPerRow] = {};
        for (std::size_t l = 0; l < dim; ++l) {
          const auto* b = reinterpret_cast<const Lanes*>(panel + l * kPanel);
#pragma GCC unroll 4
          for (std::size_t r = 0; r < kRows; ++r) {
            // x − (+0) is x for every x, a plain broadcast.
            const Lanes x = a[r][l] - Lanes{};
#pragma GCC unroll 4
            for (std::size_t q = 0; q < kPerRow; ++q) acc[r][q] += x * b[q];
          }
        }
        for (std::size_t r = 0; r < kRows && i + r < block_end; ++r) {
          float dots[kPanel];
          for (std::size_t t = 0; t < kPanel; ++t) dots[t] = acc[r][t / kWidth][t % kWidth];
          store(in, i + r, dots, p, d);
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void panel_distances_avx2(const Panels& in, DistanceTriangle& d) {
  panel_distances_with<Lanes8>(in, d);
}

void panel_distances(std::span<const Embedding> embeddings, const std::vector<NormEntry>& norms,
                     std::size_t dim, DistanceTriangle& d) {
  const std::size_t n = embeddings.size();
  Panels in{embeddings, norms, dim, std::vector<float>(((n + kPanel - 1) / kPanel) * dim * kPanel, 0.0f)};
  for (std::size_t j = 0; j < n; ++j) {
    float* column = in.packed.data() + (j / kPanel) * dim * kPanel + j % kPanel;
    for (std::size_t l = 0; l < dim; ++l) column[l * kPanel] = embeddings[j][l];
  }
  if (__builtin_cpu_supports("avx2")) {
    panel_distances_avx2(in, d);
  } else {
    panel_distances_with<Lanes4>(in, d);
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
