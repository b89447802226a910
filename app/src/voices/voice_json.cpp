/*
 * Copies gallery records field by field into ordered JSON objects, so keys appear in the order
 * they are written here. Optional values that are absent become null instead of being dropped,
 * which keeps the set of keys constant. Similarities pass through f32_json to avoid spurious
 * digits.
 */
#include "voice_json.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace kelvanto::app::voices {

using Json = nlohmann::ordered_json;

Json f32_json(float value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) return nullptr;
  // The shortest text of the float, read back as a double, prints as that text.
  char buffer[64];
  // Widening 0.15F directly would print as 0.15000000596046448. Its shortest text is "0.15", and
  // parsing that as a double gives a number that prints as 0.15 again.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  double widened = 0;
  std::from_chars(buffer, end, widened);
  return widened;
}

Json speaker_summary_json(const voiceid::SpeakerSummary& voice) {
  return Json{{"id", voice.id},
              {"display_name", voice.display_name},
              {"is_self", voice.is_self},
              {"created_at", voice.created_at},
              {"updated_at", voice.updated_at},
              {"sample_count", voice.sample_count}};
}

Json voice_sample_json(const voiceid::VoiceSample& sample) {
  Json out = Json::object();
  out["id"] = sample.id;
  // The source fields are independent of each other, so each is checked separately.
  out["source_note_id"] = sample.source_note_id ? Json(*sample.source_note_id) : Json(nullptr);
  out["source_start_ms"] = sample.source_start_ms ? Json(*sample.source_start_ms) : Json(nullptr);
  out["source_end_ms"] = sample.source_end_ms ? Json(*sample.source_end_ms) : Json(nullptr);
  out["duration_ms"] = sample.duration_ms;
  out["has_clip"] = sample.has_clip;
  out["created_at"] = sample.created_at;
  return out;
}

Json consent_event_json(const voiceid::ConsentEvent& event) {
  Json out = Json::object();
  out["id"] = event.id;
  out["speaker_id"] = event.speaker_id;
  out["display_name"] = event.display_name;
  out["basis"] = event.basis;
  out["is_self"] = event.is_self;
  out["source_note_id"] = event.source_note_id ? Json(*event.source_note_id) : Json(nullptr);
  out["duration_ms"] = event.duration_ms ? Json(*event.duration_ms) : Json(nullptr);
  out["created_at"] = event.created_at;
  return out;
}

// The ids and display names keep the order they have in the proposal.
Json proposal_json(const voiceid::ConsolidationProposal& proposal) {
  Json out = Json::object();
  out["speaker_ids"] = proposal.speaker_ids;
  out["primary"] = proposal.primary;
  out["display_names"] = proposal.display_names;
  out["similarity"] = f32_json(proposal.similarity);
  return out;
}

}  // namespace kelvanto::app::voices
