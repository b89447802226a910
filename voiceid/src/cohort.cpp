/*
 * Cohort bytes are decoded into a fixed number of rows, averaged, then rewritten as unit vectors
 * around that mean and packed into blocks for fast dot products. The scoring function reduces a
 * query to cohort statistics using those blocks and their norms; it does not centre the query
 * itself.
 */
#include "kelvanto/voiceid/cohort.hpp"

#include <algorithm>

#include "kelvanto/base/log.hpp"
#include "kelvanto/voiceid/scoring.hpp"

namespace kelvanto::voiceid {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib";
constexpr std::size_t kRowBytes = kCohortDim * sizeof(float);

std::optional<Cohort> parse_cohort(std::span<const unsigned char> data) {
  // Only the exact byte count is accepted, which keeps each subspan below in range.
  if (data.size() != kCohortRows * kRowBytes) return std::nullopt;
  Cohort cohort;
  cohort.rows.reserve(kCohortRows);
  for (std::size_t r = 0; r < kCohortRows; ++r) {
    auto row = decode_voiceprint(data.subspan(r * kRowBytes, kRowBytes));
    if (!row || row->empty()) return std::nullopt;
    cohort.rows.push_back(std::move(*row));
  }
  // Negative zero is the neutral start for a float sum: -0.0 + -0.0 stays -0.0, while 0.0 + -0.0
  // gives 0.0.
  cohort.mean.assign(kCohortDim, -0.0F);
  for (const auto& row : cohort.rows) {
    for (std::size_t i = 0; i < kCohortDim; ++i) cohort.mean[i] += row[i];
  }
  for (float& value : cohort.mean) value /= static_cast<float>(kCohortRows);
  // The mean has to be complete by now, because each row is overwritten by its centred form.
  for (auto& row : cohort.rows) row = centered_unit_vector(row, cohort.mean);
  cohort.blocked = BlockedRows(cohort.rows, kCohortDim);
  return cohort;
}

}  // namespace

std::optional<Cohort> load_cohort(std::span<const unsigned char> data) {
  auto cohort = parse_cohort(data);
  if (!cohort) {
    base::log::warn(kTarget,
                    "voice-id score calibration: bundled cohort.bin failed to parse; identity decisions fall "
                    "back to raw cosine");
    return std::nullopt;
  }
  base::log::info(kTarget, "voice-id score calibration: cohort loaded ({} embeddings)", cohort->rows.size());
  return cohort;
}

std::optional<Cohort> load_cohort() {
  return load_cohort(builtin_cohort_data());
}

std::optional<std::pair<float, float>> cohort_score_stats_fast(std::span<const float> q,
                                                               const Cohort& cohort) {
  if (q.size() != cohort.blocked.dim()) return cohort_score_stats(q, cohort.rows);
  const float q_norm = norm(q);
  // The negated comparison also rejects a NaN norm.
  if (!(q_norm > kNormEpsilon)) return std::nullopt;
  std::vector<float> dots(cohort.blocked.size());
  cohort.blocked.dots(q, dots);
  const auto& norms = cohort.blocked.norms();
  std::vector<float> cosines;
  cosines.reserve(dots.size());
  for (std::size_t r = 0; r < dots.size(); ++r) {
    // Rows with a negligible norm are left out of the statistics, not counted as a cosine of zero.
    if (!(norms[r] > kNormEpsilon)) continue;
    cosines.push_back(std::clamp(dots[r] / (q_norm * norms[r]), -1.0F, 1.0F));
  }
  return cohort_stats_of(cosines);
}

}  // namespace kelvanto::voiceid
