/*
 * Reads and writes the JSON sidecar that holds a note's participants. Reading goes from file to
 * text to JSON value, then through tables of fields whose readers fill the structs in place; the
 * first error stops it and is handed up. Writing runs the other way: each participant's text is
 * checked, a JSON value is built, and the printed text replaces the file in one atomic step. The
 * two directions must agree on keys, on null for missing values and on the allowed attribution
 * words, or a written file could not be read back.
 */
#include "kelvanto/voiceid/speakers_sidecar.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_repeated_keys.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::voiceid {
namespace json = base::json;

namespace {

using Outcome = std::expected<void, json::Error>;
using Read = std::function<Outcome(const json::Value&)>;

// Shared by both directions: read_attribution uses the decoded index to pick from this list, and
// invalid_text refuses to write a word that is not in it.
constexpr std::string_view kAttributions[] = {"auto", "confirmed", "manual"};

// Leaves the required flag as json::field sets it, where defaulted clears it. The field refers to
// the target, so the target must live until the decoding is done.
template <class T>
json::Field member(std::string_view key, T& target) {
  return json::field(key, target);
}

// A member that may be absent: absence keeps the target's default.
template <class T>
json::Field defaulted(std::string_view key, T& target) {
  json::Field f = json::field(key, target);
  f.required = false;
  return f;
}

// A score that is not finite reads as none, as the writer writes it.
json::Field finite_score(std::string_view key, std::optional<float>& target) {
  // The false marks the key as not required, so an absent key leaves the target untouched. A value
  // that cannot be decoded as an optional float is still an error and not a missing score.
  return {key, false, [&target](const json::Value& value) -> Outcome {
            auto decoded = json::decode<std::optional<float>>(value);
            if (!decoded) return std::unexpected(decoded.error());
            target = (*decoded && std::isfinite(**decoded)) ? *decoded : std::nullopt;
            return {};
          }};
}

// The list is built aside and moved into the target only after the last item was read, so a bad
// item in the middle leaves the target as it was. The returned reader holds a reference to the
// target and must not outlive it.
template <class T, class ReadOne>
Read list_of(std::vector<T>& target, ReadOne read_one) {
  return [&target, read_one](const json::Value& value) -> Outcome {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(items.error());
    std::vector<T> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      // A fresh object for each item, so that a key absent from this item takes the struct's
      // default and not the value of the item before.
      T one;
      if (auto ok = read_one(item, one); !ok) return ok;
      out.push_back(std::move(one));
    }
    target = std::move(out);
    return {};
  };
}

// An optional record: null or absent gives none.
template <class T, class ReadOne>
Read optional_record(std::optional<T>& target, ReadOne read_one) {
  return [&target, read_one](const json::Value& value) -> Outcome {
    if (value.is_null()) {
      target.reset();
      return {};
    }
    // Filled aside as in list_of: a record that fails to decode leaves the target unchanged.
    T one;
    if (auto ok = read_one(value, one); !ok) return ok;
    target = std::move(one);
    return {};
  };
}

Outcome read_range(const json::Value& value, TimeRange& range) {
  const json::Field fields[] = {member("start_ms", range.start_ms), member("end_ms", range.end_ms)};
  return json::decode_fields(value, "struct TimeRange", fields);
}

Outcome read_suggestion(const json::Value& value, Suggestion& s) {
  const json::Field fields[] = {member("speaker_id", s.speaker_id), member("display_name", s.display_name),
                                member("similarity", s.similarity), member("margin", s.margin),
                                defaulted("from_calendar", s.from_calendar)};
  return json::decode_fields(value, "struct Suggestion", fields);
}

Outcome read_candidate(const json::Value& value, CalendarCandidate& c) {
  const json::Field fields[] = {member("display_name", c.display_name),
                                member("contact_slug", c.contact_slug), member("speaker_id", c.speaker_id)};
  return json::decode_fields(value, "struct CalendarCandidate", fields);
}

Outcome read_calendar_suggestion(const json::Value& value, CalendarSuggestion& s) {
  // The candidates key is required, though its list may be empty; read_participant treats its own
  // samples_ms list as optional.
  const json::Field fields[] = {member("deductive", s.deductive),
                                {"candidates", true, list_of(s.candidates, read_candidate)}};
  return json::decode_fields(value, "struct CalendarSuggestion", fields);
}

// Null clears the target, and any other value must be one of the words in kAttributions. An
// unknown word is an error that fails the participant and with it the whole document, because
// list_of stops at the first bad item.
Read read_attribution(std::optional<std::string>& target) {
  return [&target](const json::Value& value) -> Outcome {
    if (value.is_null()) {
      target.reset();
      return {};
    }
    auto index = json::decode_variant(value, kAttributions);
    if (!index) return std::unexpected(index.error());
    target = std::string(kAttributions[*index]);
    return {};
  };
}

Outcome read_participant(const json::Value& value, Participant& p) {
  // Set before decoding, so that a sidecar without reliable_speech_ms reads as unknown. A value in
  // the file overwrites it; moving this line below the decoding would lose that value.
  p.reliable_speech_ms = kReliableSpeechUnknown;
  const json::Field fields[] = {
      member("cluster", p.cluster),
      member("label", p.label),
      member("speaker_id", p.speaker_id),
      member("matched", p.matched),
      defaulted("user_named", p.user_named),
      {"samples_ms", false, list_of(p.samples_ms, read_range)},
      defaulted("total_speech_ms", p.total_speech_ms),
      defaulted("reliable_speech_ms", p.reliable_speech_ms),
      finite_score("similarity", p.similarity),
      defaulted("overlap_suspect", p.overlap_suspect),
      {"suggestion", false, optional_record(p.suggestion, read_suggestion)},
      {"calendar_suggestion", false, optional_record(p.calendar_suggestion, read_calendar_suggestion)},
      member("contact_slug", p.contact_slug),
      {"attribution", false, read_attribution(p.attribution)},
      defaulted("is_self", p.is_self),
  };
  return json::decode_fields(value, "struct Participant", fields);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}
json::Value optional_id(const std::optional<std::int64_t>& id) {
  return id ? json::Value::i64(*id) : json::Value::null();
}

json::Value suggestion_value(const std::optional<Suggestion>& s) {
  // The record is dropped as a whole when one of its scores is not finite. read_suggestion reads
  // both scores as plain members, so a record with a score missing would not be a usable
  // suggestion, while null for the record reads back as no suggestion.
  if (!s || !std::isfinite(s->similarity) || !std::isfinite(s->margin)) return json::Value::null();
  return json::Value::object()
      .add("speaker_id", json::Value::i64(s->speaker_id))
      .add("display_name", json::Value::string(s->display_name))
      .add("similarity", json::Value::f32(s->similarity))
      .add("margin", json::Value::f32(s->margin))
      .add("from_calendar", json::Value::boolean(s->from_calendar));
}

// An absent suggestion becomes null, but a present one without candidates keeps its object with an
// empty list, so the two stay distinct after reading.
json::Value calendar_value(const std::optional<CalendarSuggestion>& s) {
  if (!s) return json::Value::null();
  json::Value candidates = json::Value::array();
  for (const auto& c : s->candidates) {
    candidates.push(json::Value::object()
                        .add("display_name", json::Value::string(c.display_name))
                        .add("contact_slug", optional_text(c.contact_slug))
                        .add("speaker_id", optional_id(c.speaker_id)));
  }
  return json::Value::object()
      .add("deductive", json::Value::boolean(s->deductive))
      .add("candidates", std::move(candidates));
}

json::Value participant_value(const Participant& p) {
  json::Value samples = json::Value::array();
  for (const auto& range : p.samples_ms) {
    samples.push(json::Value::object()
                     .add("start_ms", json::Value::u64(range.start_ms))
                     .add("end_ms", json::Value::u64(range.end_ms)));
  }
  // Each key is written even when it holds a default, with null for an absent optional, in the
  // order in which read_participant lists them. A key added here needs its reader there, and it
  // should be optional there if older sidecars are still to be read.
  return json::Value::object()
      .add("cluster", json::Value::u64(p.cluster))
      .add("label", json::Value::string(p.label))
      .add("speaker_id", optional_id(p.speaker_id))
      .add("matched", json::Value::boolean(p.matched))
      .add("user_named", json::Value::boolean(p.user_named))
      .add("samples_ms", std::move(samples))
      .add("total_speech_ms", json::Value::u64(p.total_speech_ms))
      .add("reliable_speech_ms", json::Value::u64(p.reliable_speech_ms))
      .add("similarity", p.similarity ? json::Value::f32(*p.similarity) : json::Value::null())
      .add("overlap_suspect", json::Value::boolean(p.overlap_suspect))
      .add("suggestion", suggestion_value(p.suggestion))
      .add("calendar_suggestion", calendar_value(p.calendar_suggestion))
      .add("contact_slug", optional_text(p.contact_slug))
      .add("attribution", optional_text(p.attribution))
      .add("is_self", json::Value::boolean(p.is_self));
}

// The first text member that is not UTF-8, named for the error.
std::optional<std::string> invalid_text(const Participant& p) {
  auto bad = [](std::string_view text) { return !base::unicode::is_valid_utf8(text); };
  if (bad(p.label)) return "label";
  if (p.contact_slug && bad(*p.contact_slug)) return "contact_slug";
  // Checked even if suggestion_value would write null because of a score, so bad text in a
  // suggestion refuses the write either way.
  if (p.suggestion && bad(p.suggestion->display_name)) return "suggestion display_name";
  if (p.calendar_suggestion) {
    for (const auto& c : p.calendar_suggestion->candidates) {
      if (bad(c.display_name) || (c.contact_slug && bad(*c.contact_slug))) return "calendar candidate";
    }
  }
  // The attribution is compared with the fixed list and not just checked as UTF-8, since the
  // reader takes no other word: "auto" passes, while "Auto" makes the write fail with "invalid
  // text in attribution".
  if (p.attribution && std::find(std::begin(kAttributions), std::end(kAttributions), *p.attribution) ==
                           std::end(kAttributions))
    return "attribution";
  return std::nullopt;
}

}  // namespace

std::expected<NoteSpeakers, json::Error> speakers_from_value(const json::Value& value) {
  // Done before the fields are decoded, so that a document naming a key twice is refused and
  // neither of the two values has to be chosen.
  if (auto ok = json::refuse_repeated_keys(value); !ok) return std::unexpected(ok.error());
  NoteSpeakers speakers;
  // The participants key is required: an object without it is an error, while an empty list gives
  // a note with no participants.
  const json::Field fields[] = {{"participants", true, list_of(speakers.participants, read_participant)}};
  if (auto ok = json::decode_fields(value, "struct NoteSpeakers", fields); !ok)
    return std::unexpected(ok.error());
  return speakers;
}

std::expected<NoteSpeakers, json::Error> parse_speakers(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  return speakers_from_value(*document);
}

// Gives all participants or none: the first one with invalid text ends the loop, and the error
// names the field but not the participant.
std::expected<json::Value, std::string> speakers_value(std::span<const Participant> participants) {
  json::Value list = json::Value::array();
  for (const auto& p : participants) {
    if (auto bad = invalid_text(p)) return std::unexpected("invalid text in " + *bad);
    list.push(participant_value(p));
  }
  return json::Value::object().add("participants", std::move(list));
}

// The check sits in speakers_value, so a caller that takes the JSON value and one that takes the
// text get the same refusal.
std::expected<std::string, std::string> serialize_speakers(std::span<const Participant> participants) {
  auto value = speakers_value(participants);
  if (!value) return std::unexpected(value.error());
  return json::write_pretty(*value);
}

std::expected<std::optional<NoteSpeakers>, VoiceIdError> read_speakers_sidecar(
    const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) {
    // A missing file is a normal result, a success holding no speakers. Other read failures are
    // I/O errors, and text that does not parse is a voiceid error, so a caller can tell "nothing
    // stored" from "stored but unreadable".
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<NoteSpeakers>{};
    return std::unexpected(VoiceIdError::io(text.error()));
  }
  auto speakers = parse_speakers(*text);
  if (!speakers)
    return std::unexpected(VoiceIdError::voice_id("parse speakers sidecar: " + speakers.error().to_string()));
  return std::optional<NoteSpeakers>{std::move(*speakers)};
}

std::expected<void, VoiceIdError> write_speakers_sidecar(std::span<const Participant> participants,
                                                         const std::filesystem::path& path) {
  // Serializing comes before the file is touched, so refused participants leave an existing
  // sidecar as it was. A label that is not UTF-8, for example, gives "serialize speakers sidecar:
  // invalid text in label".
  auto text = serialize_speakers(participants);
  if (!text) return std::unexpected(VoiceIdError::voice_id("serialize speakers sidecar: " + text.error()));
  if (auto written = base::write_file_atomically(path, *text); !written)
    return std::unexpected(VoiceIdError::io(written.error()));
  return {};
}

}  // namespace kelvanto::voiceid
