#pragma once

// What the voice and people commands keep between calls in the application state.

#include <cstdint>
#include <vector>

#include "kelvanto/voiceid/consolidate.hpp"

namespace kelvanto::app::voices {

// The consolidation proposals as computed when the gallery change counter had `generation`.
struct ConsolidationCacheEntry {
  std::uint64_t generation = 0;
  std::vector<voiceid::ConsolidationProposal> proposals;
};

class SelfEnrollment;  // the enrollment capture in progress (enrollment_capture.hpp)

}  // namespace kelvanto::app::voices
