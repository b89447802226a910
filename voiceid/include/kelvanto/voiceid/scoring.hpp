#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

struct Cohort;

// Lengths at or below this are treated as zero (the float32 machine epsilon).
inline constexpr float kNormEpsilon = 1.1920929e-7F;

// Sums run in index order from -0.0, so results are the same bits on every build.
float dot(std::span<const float> a, std::span<const float> b);
float norm(std::span<const float> v);

// The clamped cosine when both have one length and both norms exceed the epsilon.
std::optional<float> cosine(std::span<const float> a, std::span<const float> b);

// (x - m) scaled to unit length; returned unscaled when its length is at most the epsilon.
Voiceprint centered_unit_vector(std::span<const float> x, std::span<const float> m);
// As centered_unit_vector, or none when the lengths differ from the mean's.
std::optional<Voiceprint> try_centered_unit(std::span<const float> x, std::span<const float> m);

std::optional<float> centered_cosine(std::span<const float> m, std::span<const float> a,
                                     std::span<const float> b);

// Mean and population deviation of the query's 300 best cosines against the (centred) rows.
std::optional<std::pair<float, float>> cohort_score_stats(std::span<const float> q,
                                                          std::span<const Voiceprint> rows);

// Mean of the k best clamped cosines of the query against the exemplars.
std::optional<float> raw_speaker_score(std::span<const float> q, std::span<const Voiceprint> exemplars,
                                       std::size_t k);
// With a cohort, the same on vectors centred on its mean; without one, the raw score.
std::optional<float> speaker_score(std::span<const float> q, std::span<const Voiceprint> exemplars,
                                   std::size_t k, const Cohort* cohort);

// Mean and population deviation of the 300 highest cosines (which it reorders); none with fewer
// than two cosines or a deviation at most the epsilon.
std::optional<std::pair<float, float>> cohort_stats_of(std::vector<float>& cosines);

// The mean of the k highest of `scores` (which it reorders), highest first.
float mean_of_best(std::vector<float>& scores, std::size_t k);

}  // namespace kelvanto::voiceid
