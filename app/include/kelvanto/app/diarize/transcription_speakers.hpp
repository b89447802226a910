#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct SpeakerBand {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint32_t speaker = 0;
  std::string label;
  std::optional<std::string> name;
};

// The payload of "transcription:speakers": draft_id, bands ("name" only when present),
// speaker_count, provisional, in this order.
nlohmann::ordered_json transcription_speakers_payload(const std::string& draft_id,
                                                      const std::vector<SpeakerBand>& bands,
                                                      std::uint64_t speaker_count, bool provisional);

// Emits "transcription:speakers"; the caller may ignore a failed delivery.
shell::Result emit_transcription_speakers(const shell::AppHandle& app, const std::string& draft_id,
                                          const std::vector<SpeakerBand>& bands, std::uint64_t speaker_count,
                                          bool provisional);

}  // namespace kelvanto::app
