/*
 * Turns participants into the JSON reply that the participant commands send back.
 * serialize_participants walks the list, and participant_json builds one object per participant,
 * handing the nested suggestions to their own helpers. The ordered JSON type keeps insertion
 * order, so the order of the assignments is the order of the keys in the output. The functions
 * share no state and only read their input.
 */
#include "participant_json.hpp"

#include "../voices/voice_json.hpp"

namespace kelvanto::app::participants {
namespace {

using Json = nlohmann::ordered_json;
using voices::f32_json;

// Keeps the key present with an explicit null instead of leaving it out. Both branches are spelled
// as Json because the conditional needs one common type.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json suggestion_json(const voiceid::Suggestion& suggestion) {
  Json out = Json::object();
  out["speaker_id"] = suggestion.speaker_id;
  out["display_name"] = suggestion.display_name;
  out["similarity"] = f32_json(suggestion.similarity);
  out["margin"] = f32_json(suggestion.margin);
  out["from_calendar"] = suggestion.from_calendar;
  return out;
}

// No candidates gives an empty array, not null; null is what participant_json writes when the
// whole calendar suggestion is absent.
Json calendar_json(const voiceid::CalendarSuggestion& calendar) {
  Json candidates = Json::array();
  for (const auto& candidate : calendar.candidates) {
    Json one = Json::object();
    one["display_name"] = candidate.display_name;
    one["contact_slug"] = or_null(candidate.contact_slug);
    one["speaker_id"] = or_null(candidate.speaker_id);
    candidates.push_back(std::move(one));
  }
  Json out = Json::object();
  out["deductive"] = calendar.deductive;
  out["candidates"] = std::move(candidates);
  return out;
}

Json participant_json(const voiceid::Participant& p) {
  Json ranges = Json::array();
  for (const auto& range : p.samples_ms) {
    Json one = Json::object();
    one["start_ms"] = range.start_ms;
    one["end_ms"] = range.end_ms;
    ranges.push_back(std::move(one));
  }
  Json out = Json::object();
  out["cluster"] = p.cluster;
  out["label"] = p.label;
  out["speaker_id"] = or_null(p.speaker_id);
  out["matched"] = p.matched;
  out["user_named"] = p.user_named;
  out["samples_ms"] = std::move(ranges);
  out["total_speech_ms"] = p.total_speech_ms;
  out["reliable_speech_ms"] = p.reliable_speech_ms;
  // or_null would store the raw float; a similarity that is present has to go through f32_json
  // like the other floats.
  out["similarity"] = p.similarity ? f32_json(*p.similarity) : Json(nullptr);
  out["overlap_suspect"] = p.overlap_suspect;
  out["suggestion"] = p.suggestion ? suggestion_json(*p.suggestion) : Json(nullptr);
  out["calendar_suggestion"] = p.calendar_suggestion ? calendar_json(*p.calendar_suggestion) : Json(nullptr);
  out["contact_slug"] = or_null(p.contact_slug);
  out["attribution"] = or_null(p.attribution);
  out["is_self"] = p.is_self;
  return out;
}

}  // namespace

// An empty span gives {"participants": []}. The inner braces hold a string and a value, which the
// library reads as one key with its value, so the result is an object.
Json serialize_participants(std::span<const voiceid::Participant> participants) {
  Json list = Json::array();
  for (const auto& participant : participants) list.push_back(participant_json(participant));
  return Json{{"participants", std::move(list)}};
}

}  // namespace kelvanto::app::participants
