#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kelvanto/voiceid/voiceprint.hpp"

namespace kelvanto::voiceid {

// Per member: the median of its plain cosines with the other members (0.0 when it has none).
std::vector<float> overlap_member_agreement(std::span<const Voiceprint> voiceprints);

// Keep flags: members that agree far less than the rest (more than 0.2 below the median) are
// dropped, unless the group does not agree with itself or the outliers are too many.
std::vector<bool> overlap_ranges(std::span<const Voiceprint> voiceprints, float min_agreement);

// Flags clusters whose voiceprint sits between two others that are further from each other,
// and that are not heavier than both: overlapped speech diarized as a speaker of its own.
std::vector<bool> overlap_suspect_clusters(std::span<const Voiceprint> voiceprints,
                                           std::span<const std::uint64_t> weights, float floor);

// The median of the values (which it sorts); 0.0 for none.
float median(std::vector<float>& values);

}  // namespace kelvanto::voiceid
