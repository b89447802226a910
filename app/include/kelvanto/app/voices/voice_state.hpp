#pragma once

// What the voice and people commands keep between calls in the application state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvanto/base/channel.hpp"
#include "kelvanto/voiceid/consolidate.hpp"

namespace kelvanto::app::voices {

// The consolidation proposals as computed when the gallery change counter had `generation`.
struct ConsolidationCacheEntry {
  std::uint64_t generation = 0;
  std::vector<voiceid::ConsolidationProposal> proposals;
};

// The user's naming of one live speaker, for the live diarization worker.
struct SpeakerCorrectionMessage {
  std::optional<std::int64_t> person_id;
  std::string name;  // trimmed
  std::uint32_t speaker = 0;
  bool consent = false;
};

// A gallery voice that is gone; the live worker drops the name it gave from it.
struct VoiceForgottenNotice {
  std::int64_t voice_id = 0;
};

using LiveWorkerMessage = std::variant<SpeakerCorrectionMessage, VoiceForgottenNotice>;
using LiveCorrectionSender = base::Sender<LiveWorkerMessage>;

class SelfEnrollment;  // the enrollment capture in progress (enrollment_capture.hpp)

}  // namespace kelvanto::app::voices
