/*
 * Live speaker corrections are stored as one JSON array in the note folder. Saving builds the text
 * by hand and replaces the file atomically. Loading parses the JSON and walks it with small
 * readers, each bound to the member it fills and listed in field tables that accept a record as an
 * object or as an array. Both loaders treat a missing file as no corrections and report one that
 * cannot be read; they differ on text that does not parse, which one turns into an empty list and
 * the other into an error.
 */
#include "kelvanto/voiceid/corrections.hpp"

#include <cerrno>
#include <cmath>
#include <functional>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::voiceid {
namespace json = base::json;

namespace {

using Read = std::function<std::expected<void, json::Error>(const json::Value&)>;

// One field of a record: its key, whether it must be present, and its reader.
struct RecordField {
  std::string_view key;
  bool required;
  Read read;
};

// A record given as an object (unknown keys ignored, repeats refused) or as an array of its
// fields in order (absent trailing optional fields keep their defaults).
std::expected<void, json::Error> read_record(const json::Value& value, std::string_view name,
                                             std::span<const RecordField> fields) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    // Surplus items are refused, not ignored, unlike unknown keys in the object form.
    if (items.size() > fields.size()) {
      return std::unexpected(json::custom_error(
          "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
          value.end_position()));
    }
    // Items are matched by position, so the order of a field table is part of the format. An
    // EnrollSample written as `[[0.5], 1200]` fills centroid and then speech_ms, while `[[0.5]]`
    // fails because speech_ms is required.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        if (auto read = fields[i].read(items[i]); !read) return read;
      } else if (fields[i].required) {
        return std::unexpected(json::custom_error(
            "invalid length " + std::to_string(items.size()) + ", expected " + std::string(name),
            value.end_position()));
      }
    }
    return {};
  }
  std::vector<json::Field> object_fields;
  for (const auto& field : fields)
    object_fields.push_back(json::Field{field.key, field.required, field.read});
  return json::decode_fields(value, name, object_fields);
}

// The returned reader holds a reference, so `target` must outlive it; the callers here keep both
// within one function. Values are collected in a local first, so a bad element leaves the target
// as it was.
Read read_voiceprint(Voiceprint& target) {
  return [&target](const json::Value& value) -> std::expected<void, json::Error> {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(items.error());
    Voiceprint out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      // Checking the kind first gives a null or a string in the list an invalid-type error that
      // names f32.
      if (!item.is_number()) return std::unexpected(json::invalid_type(item, "f32"));
      auto number = json::decode_f32(item);
      if (!number) return std::unexpected(number.error());
      out.push_back(*number);
    }
    target = std::move(out);
    return {};
  };
}

// The type of the bound member selects the decoder, so changing a member's type in the struct also
// changes which JSON is accepted for it. The member is assigned only after decoding succeeds.
template <class T>
Read read_scalar(T& target) {
  return [&target](const json::Value& value) -> std::expected<void, json::Error> {
    auto decoded = json::decode<T>(value);
    if (!decoded) return std::unexpected(decoded.error());
    target = std::move(*decoded);
    return {};
  };
}

std::expected<TimeRange, json::Error> read_range(const json::Value& value) {
  TimeRange range;
  // The readers write into the local `range`, which is returned only once both bounds have been
  // read. No order between start and end is checked.
  const RecordField fields[] = {{"start_ms", true, read_scalar(range.start_ms)},
                                {"end_ms", true, read_scalar(range.end_ms)}};
  if (auto read = read_record(value, "struct TimeRange", fields); !read) return std::unexpected(read.error());
  return range;
}

Read read_ranges(std::vector<TimeRange>& target) {
  return [&target](const json::Value& value) -> std::expected<void, json::Error> {
    auto items = json::decode_array(value);
    if (!items) return std::unexpected(items.error());
    // One bad range fails the whole list and leaves the target unchanged.
    std::vector<TimeRange> out;
    for (const auto& item : *items) {
      auto range = read_range(item);
      if (!range) return std::unexpected(range.error());
      out.push_back(*range);
    }
    target = std::move(out);
    return {};
  };
}

Read read_enroll_sample(std::optional<EnrollSample>& target) {
  return [&target](const json::Value& value) -> std::expected<void, json::Error> {
    // Null is what the writer emits for an absent sample, so it clears the target instead of being
    // read as a record.
    if (value.is_null()) {
      target.reset();
      return {};
    }
    EnrollSample sample;
    // The centroid is optional because the writer leaves it out when it is empty or holds a
    // non-finite number.
    const RecordField fields[] = {{"centroid", false, read_voiceprint(sample.centroid)},
                                  {"speech_ms", true, read_scalar(sample.speech_ms)}};
    if (auto read = read_record(value, "struct EnrollSample", fields); !read) return read;
    target = std::move(sample);
    return {};
  };
}

// Only live_speaker and name must be present; the other members keep their defaults when absent.
// In the array form name is the fifth item, so an array of four or fewer is refused even though
// the fields just before name are optional.
std::expected<LiveCorrection, json::Error> read_correction(const json::Value& value) {
  LiveCorrection correction;
  const RecordField fields[] = {
      {"live_speaker", true, read_scalar(correction.live_speaker)},
      {"centroid", false, read_voiceprint(correction.centroid)},
      {"spans_ms", false, read_ranges(correction.spans_ms)},
      {"person_id", false, read_scalar(correction.person_id)},
      {"name", true, read_scalar(correction.name)},
      {"enroll_sample", false, read_enroll_sample(correction.enroll_sample)},
  };
  if (auto read = read_record(value, "struct LiveCorrection", fields); !read)
    return std::unexpected(read.error());
  return correction;
}

bool all_finite(std::span<const float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// JSON has no NaN or infinity, so a voiceprint containing either is left out whole, as an empty
// one is, and reads back as the default. The text ends with a comma, so the caller must write
// another member straight after it.
void write_voiceprint_member(std::string& out, std::span<const float> voiceprint) {
  if (voiceprint.empty() || !all_finite(voiceprint)) return;
  out += "\"centroid\":[";
  for (std::size_t i = 0; i < voiceprint.size(); ++i) {
    if (i > 0) out += ',';
    json::write_f32(out, voiceprint[i]);
  }
  out += "],";
}

}  // namespace

std::filesystem::path corrections_path(const std::filesystem::path& note_folder) {
  return note_folder / "corrections.json";
}

// The keys written here must match the field tables of the readers above. An empty span gives
// `[]`, which parses back to an empty list.
std::string serialize_corrections(std::span<const LiveCorrection> corrections) {
  std::string out = "[";
  for (std::size_t c = 0; c < corrections.size(); ++c) {
    const auto& correction = corrections[c];
    if (c > 0) out += ',';
    out += "{\"live_speaker\":" + std::to_string(correction.live_speaker) + ',';
    write_voiceprint_member(out, correction.centroid);
    out += "\"spans_ms\":[";
    for (std::size_t s = 0; s < correction.spans_ms.size(); ++s) {
      if (s > 0) out += ',';
      out += "{\"start_ms\":" + std::to_string(correction.spans_ms[s].start_ms) +
             ",\"end_ms\":" + std::to_string(correction.spans_ms[s].end_ms) + '}';
    }
    out += "],\"person_id\":";
    out += correction.person_id ? std::to_string(*correction.person_id) : "null";
    out += ",\"name\":";
    // Names are free text, so they go through the JSON string writer for quoting and escaping.
    json::write_string(out, correction.name);
    out += ",\"enroll_sample\":";
    if (correction.enroll_sample) {
      out += '{';
      write_voiceprint_member(out, correction.enroll_sample->centroid);
      out += "\"speech_ms\":" + std::to_string(correction.enroll_sample->speech_ms) + '}';
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

// The first record that fails to decode fails the whole parse, so a caller never receives a
// partial list.
std::expected<std::vector<LiveCorrection>, json::Error> parse_corrections(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  auto items = json::decode_array(*document);
  if (!items) return std::unexpected(items.error());
  std::vector<LiveCorrection> corrections;
  for (const auto& item : *items) {
    auto correction = read_correction(item);
    if (!correction) return std::unexpected(correction.error());
    corrections.push_back(std::move(*correction));
  }
  return corrections;
}

namespace {

// The file's text, or none when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& note_folder) {
  auto text = base::read_whole_file(corrections_path(note_folder));
  if (!text) {
    // Only a missing file counts as having no corrections. Other failures, such as denied access,
    // are passed on so that they are not mistaken for an empty list.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(VoiceIdError::io(text.error()));
  }
  return std::optional(std::move(*text));
}

}  // namespace

// Unparseable text gives an empty list here, indistinguishable from a missing file. A caller that
// goes on to save would replace whatever the file held, whereas the strict loader lets it stop
// first.
Result<std::vector<LiveCorrection>> load_corrections(const std::filesystem::path& note_folder) {
  auto text = read_file(note_folder);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<LiveCorrection>{};
  auto parsed = parse_corrections(**text);
  if (!parsed) return std::vector<LiveCorrection>{};
  return std::move(*parsed);
}

// The parser's message is carried in the error, so the caller can tell damaged text from an absent
// file.
Result<std::vector<LiveCorrection>> load_corrections_strict(const std::filesystem::path& note_folder) {
  auto text = read_file(note_folder);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<LiveCorrection>{};
  auto parsed = parse_corrections(**text);
  if (!parsed)
    return std::unexpected(
        VoiceIdError::voice_id("unreadable corrections.json: " + parsed.error().to_string()));
  return std::move(*parsed);
}

// The given list replaces the entire file, so entries to be kept must be part of it.
Result<void> save_corrections(const std::filesystem::path& note_folder,
                              std::span<const LiveCorrection> corrections) {
  auto written =
      base::write_file_atomically(corrections_path(note_folder), serialize_corrections(corrections));
  if (!written) return std::unexpected(VoiceIdError::io(written.error()));
  return {};
}

}  // namespace kelvanto::voiceid
