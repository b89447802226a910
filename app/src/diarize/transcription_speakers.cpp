/*
 * Builds the JSON payload that describes a draft's speaker bands and emits it as the
 * "transcription:speakers" event. Building is kept apart from emitting, so the payload can be had
 * without an app handle.
 */
#include "kelvanto/app/diarize/transcription_speakers.hpp"

namespace kelvanto::app {

nlohmann::ordered_json transcription_speakers_payload(const std::string& draft_id,
                                                      const std::vector<SpeakerBand>& bands,
                                                      std::uint64_t speaker_count, bool provisional) {
  nlohmann::ordered_json payload;
  payload["draft_id"] = draft_id;
  // Set to an array explicitly, so a draft without bands sends [] instead of leaving the key out.
  payload["bands"] = nlohmann::ordered_json::array();
  for (const auto& band : bands) {
    nlohmann::ordered_json item;
    item["start_ms"] = band.start_ms;
    item["end_ms"] = band.end_ms;
    item["speaker"] = band.speaker;
    item["label"] = band.label;
    // An unnamed band has no "name" key at all, rather than a null or an empty string.
    if (band.name) item["name"] = *band.name;
    payload["bands"].push_back(std::move(item));
  }
  payload["speaker_count"] = speaker_count;
  payload["provisional"] = provisional;
  return payload;
}

shell::Result emit_transcription_speakers(const shell::AppHandle& app, const std::string& draft_id,
                                          const std::vector<SpeakerBand>& bands, std::uint64_t speaker_count,
                                          bool provisional) {
  return app.emit("transcription:speakers",
                  transcription_speakers_payload(draft_id, bands, speaker_count, provisional));
}

}  // namespace kelvanto::app
