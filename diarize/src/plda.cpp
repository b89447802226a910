/*
 * Groups speaker embeddings by merging clusters in pairs while their weakest link is strong
 * enough. Each embedding is projected once and each pair scored once into an n by n matrix, which
 * is all the merge loop reads. An embedding whose length differs from the mean's scores minus
 * infinity against the others.
 */
#include "kelvanto/diarize/plda.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace kelvanto::diarize {

namespace {

std::optional<std::vector<double>> project(const PldaModel& model, std::span<const float> e) {
  const std::size_t d = model.mean.size();
  if (e.size() != d) return std::nullopt;
  std::vector<double> y;
  y.reserve(model.transform.size());
  for (const auto& row : model.transform) {
    double sum = 0.0;
    for (std::size_t l = 0; l < d; ++l) {
      sum += (static_cast<double>(e[l]) - static_cast<double>(model.mean[l])) * static_cast<double>(row[l]);
    }
    y.push_back(sum);
  }
  return y;
}

// The log-likelihood ratio of one speaker against two, for unit within-speaker and psi
// between-speaker variance in each dimension; positive favours one speaker. With p = 1, u = v = 1
// adds about 0.31, while u = 1, v = -1 adds about -0.36. Both vectors need at least psi.size()
// values.
double pair_score(const std::vector<double>& u, const std::vector<double>& v, std::span<const float> psi) {
  double total = 0.0;
  for (std::size_t l = 0; l < psi.size(); ++l) {
    const double p = psi[l];
    if (!(p > 0.0)) continue;
    const double squares = u[l] * u[l] + v[l] * v[l];
    total += 0.5 * (2.0 * std::log(p + 1.0) - std::log(2.0 * p + 1.0) + squares / (p + 1.0) -
                    ((p + 1.0) * squares - 2.0 * p * u[l] * v[l]) / (2.0 * p + 1.0));
  }
  return total;
}

}  // namespace

Labels PldaClusterer::cluster(std::span<const Embedding> embeddings) const {
  return plda_cluster(*this, embeddings);
}

std::uint64_t PldaClusterer::working_bytes(std::size_t n) const {
  return std::uint64_t{n} * n * sizeof(double) + std::uint64_t{n} * model.transform.size() * sizeof(double);
}

Labels plda_cluster(const PldaClusterer& clusterer, std::span<const Embedding> embeddings) {
  const std::size_t n = embeddings.size();
  if (n < 2) return Labels(n, 0);
  constexpr double kNone = -std::numeric_limits<double>::infinity();

  std::vector<std::optional<std::vector<double>>> projected;
  projected.reserve(n);
  for (const auto& e : embeddings) projected.push_back(project(clusterer.model, e));

  std::vector<double> score(n * n, kNone);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!projected[i] || !projected[j]) continue;
      const double s = pair_score(*projected[i], *projected[j], clusterer.model.psi);
      score[i * n + j] = s;
      score[j * n + i] = s;
    }
  }

  std::vector<std::vector<std::size_t>> clusters(n);
  for (std::size_t i = 0; i < n; ++i) clusters[i] = {i};
  while (clusters.size() > 1) {
    double best = kNone;
    std::size_t best_a = 0;
    std::size_t best_b = 1;
    for (std::size_t a = 0; a < clusters.size(); ++a) {
      for (std::size_t b = a + 1; b < clusters.size(); ++b) {
        // Complete linkage: two clusters are as close as their worst-scoring members, so one
        // unprojected member holds the link at kNone, which never beats best.
        double link = std::numeric_limits<double>::infinity();
        for (std::size_t x : clusters[a]) {
          for (std::size_t y : clusters[b]) link = std::min(link, score[x * n + y]);
        }
        if (link > best) {
          best = link;
          best_a = a;
          best_b = b;
        }
      }
    }
    if (best < clusterer.threshold) break;
    // best_b is above best_a, so filling its slot from the back leaves best_a in place: merging 1
    // and 3 of five clusters moves cluster 4 into slot 3, then appends the old 3 to slot 1.
    std::vector<std::size_t> moved = std::move(clusters[best_b]);
    if (best_b != clusters.size() - 1) clusters[best_b] = std::move(clusters.back());
    clusters.pop_back();
    clusters[best_a].insert(clusters[best_a].end(), moved.begin(), moved.end());
  }
  return labels_from_clusters(clusters, n);
}

}  // namespace kelvanto::diarize
