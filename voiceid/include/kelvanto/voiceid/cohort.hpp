#pragma once

#include <optional>
#include <span>

#include "kelvanto/voiceid/blocked_rows.hpp"
#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

inline constexpr std::size_t kCohortRows = 2000;
inline constexpr std::size_t kCohortDim = 256;

// The score-calibration cohort: its mean voiceprint and its rows centred on that mean and
// scaled to unit length. Built once and shared read-only.
struct Cohort {
  Voiceprint mean;
  std::vector<Voiceprint> rows;
  // The same rows laid out for batched dot products (cohort_score_stats_fast).
  BlockedRows blocked;
};

// 2000 rows of 256 little-endian float32, row after row, no header.
std::span<const unsigned char> builtin_cohort_data();

// Parses cohort data and centres its rows. Logs "cohort loaded" or the fallback warning
// (target kelvanto_lib); none when the data is malformed.
std::optional<Cohort> load_cohort(std::span<const unsigned char> data);
std::optional<Cohort> load_cohort();

// cohort_score_stats of the query against the cohort's rows, bit for bit, in batches.
std::optional<std::pair<float, float>> cohort_score_stats_fast(std::span<const float> q,
                                                               const Cohort& cohort);

}  // namespace kelvanto::voiceid
