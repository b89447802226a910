#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/voiceid/gallery_records.hpp"

namespace kelvanto::voiceid {

struct Cohort;

// Two voices that sound like one person; the voice to keep comes first.
struct ConsolidationProposal {
  std::vector<std::int64_t> speaker_ids;
  std::vector<std::string> display_names;
  std::int64_t primary = 0;
  float similarity = 0.0F;
  friend bool operator==(const ConsolidationProposal&, const ConsolidationProposal&) = default;
};

// The threshold callers pass: a calibrated score with the cohort, a plain cosine without.
inline constexpr float kConsolidationThresholdWithCohort = 5.0F;
inline constexpr float kConsolidationThresholdWithoutCohort = 0.75F;

// Mean of the three best exemplar cosines of two voices (centred on the cohort when given).
std::optional<float> voice_pair_similarity(std::span<const Voiceprint> a, std::span<const Voiceprint> b,
                                           const Cohort* cohort);

// Every pair of voices (the owner's excluded) that scores at least the threshold, best first.
std::vector<ConsolidationProposal> find_consolidations(std::span<const GalleryVoice> voices,
                                                       const Cohort* cohort, float threshold);

std::vector<ConsolidationProposal> drop_dismissed_proposals(
    std::vector<ConsolidationProposal> proposals,
    const std::set<std::pair<std::int64_t, std::int64_t>>& dismissed);

}  // namespace kelvanto::voiceid
