#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvanto/voiceid/corrections.hpp"
#include "kelvanto/voiceid/gallery_records.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::voiceid {

struct Cohort;

// The final participant a live correction belongs to, and how it was found.
struct RelocationResult {
  enum class Method { voice, overlap, none };
  std::size_t participant = 0;
  float score = 0.0F;
  Method method = Method::none;
  friend bool operator==(const RelocationResult&, const RelocationResult&) = default;
};

// By voice (similarity of at least 0.5, a small bonus for overlapping in time), else by the
// share of the correction's spans that the participant's samples cover.
RelocationResult relocate_correction(std::span<const float> centroid, std::span<const TimeRange> spans,
                                     std::span<const Participant> participants, const Cohort* cohort,
                                     const std::vector<bool>& skip);

// Voice pairs first, then overlap pairs; higher scores first (IEEE total order); stable.
void sort_slot_scores(std::vector<std::pair<std::size_t, RelocationResult>>& pairs);

// (person id, enroll sample) of the corrections whose sample may be stored, in file order.
std::vector<std::pair<std::int64_t, EnrollSample>> select_enroll_corrections(
    std::span<const LiveCorrection> corrections);

}  // namespace kelvanto::voiceid
