/*
 * Compares voiceprints and turns the comparisons into speaker scores. The scores rest on cosine,
 * which gives no value for vectors it cannot compare, and such pairs are skipped instead of being
 * scored as 0. raw_speaker_score averages the best cosines of a query against a set of exemplars;
 * speaker_score first subtracts the cohort mean from both sides when a cohort is given. The cohort
 * statistics describe how a query scores against a set of rows.
 */
#include "kelvanto/voiceid/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "kelvanto/voiceid/cohort.hpp"

namespace kelvanto::voiceid {

// Ignores the tail of the longer input, so callers that need equal sizes check first.
float dot(std::span<const float> a, std::span<const float> b) {
  float sum = -0.0F;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float norm(std::span<const float> v) {
  return std::sqrt(dot(v, v));
}

std::optional<float> cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::nullopt;
  const float la = norm(a);
  const float lb = norm(b);
  // The negated comparison rejects a NaN norm along with a near-zero one.
  if (!(la > kNormEpsilon) || !(lb > kNormEpsilon)) return std::nullopt;
  // Rounding can push the quotient slightly past 1, hence the clamp.
  return std::clamp(dot(a, b) / (la * lb), -1.0F, 1.0F);
}

Voiceprint centered_unit_vector(std::span<const float> x, std::span<const float> m) {
  const std::size_t n = std::min(x.size(), m.size());
  Voiceprint v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = x[i] - m[i];
  const float length = norm(v);
  // A vector almost equal to m stays unscaled, which avoids a division by zero; cosine then gives
  // no value for it. With m all zero, (3, 4) becomes (0.6, 0.8).
  if (length > kNormEpsilon) {
    for (float& value : v) value /= length;
  }
  return v;
}

// Refuses unequal sizes, where centered_unit_vector would cut to the shorter one.
std::optional<Voiceprint> try_centered_unit(std::span<const float> x, std::span<const float> m) {
  if (x.size() != m.size()) return std::nullopt;
  return centered_unit_vector(x, m);
}

std::optional<float> centered_cosine(std::span<const float> m, std::span<const float> a,
                                     std::span<const float> b) {
  if (a.size() != m.size() || b.size() != m.size()) return std::nullopt;
  const Voiceprint ca = centered_unit_vector(a, m);
  const Voiceprint cb = centered_unit_vector(b, m);
  if (ca.empty()) return std::nullopt;
  return cosine(ca, cb);
}

// Needs a non-empty vector, since the sum is divided by the count, and reorders it. A k of 0
// counts as 1 and a large k takes all scores: {0.2, 0.9, 0.7} with k = 2 gives 0.8.
float mean_of_best(std::vector<float>& scores, std::size_t k) {
  const std::size_t count = std::min(std::max<std::size_t>(k, 1), scores.size());
  std::partial_sort(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(count), scores.end(),
                    std::greater<>());
  float sum = -0.0F;
  for (std::size_t i = 0; i < count; ++i) sum += scores[i];
  return sum / static_cast<float>(count);
}

// Returns mean and deviation of the 300 highest cosines, dividing by the count: {0.5, 0.3} gives
// 0.4 and 0.1. Fewer than two values, or no spread, give no result. The input is reordered.
std::optional<std::pair<float, float>> cohort_stats_of(std::vector<float>& cosines) {
  constexpr std::size_t kTop = 300;
  if (cosines.size() < 2) return std::nullopt;
  const std::size_t count = std::min(cosines.size(), kTop);
  std::partial_sort(cosines.begin(), cosines.begin() + static_cast<std::ptrdiff_t>(count), cosines.end(),
                    std::greater<>());
  const float n = static_cast<float>(count);
  float sum = -0.0F;
  for (std::size_t i = 0; i < count; ++i) sum += cosines[i];
  const float mean = sum / n;
  float squares = -0.0F;
  for (std::size_t i = 0; i < count; ++i) {
    const float d = cosines[i] - mean;
    squares += d * d;
  }
  const float deviation = std::sqrt(squares / n);
  if (!(deviation > kNormEpsilon)) return std::nullopt;
  return std::pair{mean, deviation};
}

std::optional<std::pair<float, float>> cohort_score_stats(std::span<const float> q,
                                                          std::span<const Voiceprint> rows) {
  std::vector<float> cosines;
  cosines.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto c = cosine(q, row)) cosines.push_back(*c);
  }
  return cohort_stats_of(cosines);
}

std::optional<float> raw_speaker_score(std::span<const float> q, std::span<const Voiceprint> exemplars,
                                       std::size_t k) {
  if (exemplars.empty() || q.empty()) return std::nullopt;
  std::vector<float> scores;
  scores.reserve(exemplars.size());
  for (const auto& exemplar : exemplars) {
    if (auto c = cosine(q, exemplar)) scores.push_back(*c);
  }
  if (scores.empty()) return std::nullopt;
  return mean_of_best(scores, k);
}

std::optional<float> speaker_score(std::span<const float> q, std::span<const Voiceprint> exemplars,
                                   std::size_t k, const Cohort* cohort) {
  if (cohort == nullptr) return raw_speaker_score(q, exemplars, k);
  if (q.empty() || q.size() != cohort->mean.size()) return std::nullopt;
  const Voiceprint centred_query = centered_unit_vector(q, cohort->mean);
  std::vector<Voiceprint> centred;
  centred.reserve(exemplars.size());
  for (const auto& exemplar : exemplars) {
    // The size is checked before centring, because a longer exemplar would be cut to the query's
    // size and then pass cosine.
    if (exemplar.size() == q.size()) centred.push_back(centered_unit_vector(exemplar, cohort->mean));
  }
  return raw_speaker_score(centred_query, centred, k);
}

}  // namespace kelvanto::voiceid
