/*
 * Turns transcript documents into JSON and back, and tells whether their segments still match a
 * hash taken earlier. Reading runs from file bytes through the parser to a table of field readers,
 * each bound to a member of the document being filled, and stops at the first failure. Writing
 * builds a value tree in a fixed key order. Stamping stores a hash of the segments, which the edit
 * check later computes again and compares.
 */
#include "kelvanto/vault/transcript.hpp"

#include <fmt/format.h>

#include <array>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/sha256.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;

constexpr std::string_view kDocumentName = "struct TranscriptDocument";
constexpr std::string_view kSegmentName = "struct TranscriptSegment";

// The reader holds a reference to target, so target must outlive the returned field. It is
// assigned only once the text has parsed; a bad timestamp leaves it as it was and is reported at
// the value's end position.
json::Field time_field(std::string_view key, base::UtcInstant& target) {
  return json::Field{key, true, [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto text = json::decode_string(value);
                       if (!text) return std::unexpected(std::move(text.error()));
                       auto instant = base::parse_rfc3339(*text);
                       if (!instant) {
                         return std::unexpected(json::custom_error(
                             std::string(base::message(instant.error())), value.end_position()));
                       }
                       target = *instant;
                       return {};
                     }};
}

// A null clears the target. Other values are parsed into a local first, so a failed read does not
// leave the optional holding a half-made time.
json::Field optional_time_field(std::string_view key, std::optional<base::UtcInstant>& target) {
  return json::Field{key, false, [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       if (value.is_null()) {
                         target.reset();
                         return {};
                       }
                       base::UtcInstant instant;
                       if (auto ok = time_field("", instant).read(value); !ok) return ok;
                       target = instant;
                       return {};
                     }};
}

// A struct reads from an object, or from an array holding exactly its values in field order.
std::expected<void, json::Error> decode_record(const json::Value& value, std::string_view expected,
                                               std::span<const json::Field> fields) {
  if (!value.is_array()) return json::decode_fields(value, expected, fields);
  const json::Value::Array& items = value.as_array();
  // The array form has no keys, so item i goes to reader i and the order of a fields table is part
  // of the format. Optional fields still take a slot: a segment has seven, and an array of six
  // fails with "invalid length 6, expected struct TranscriptSegment with 7 elements".
  if (items.size() != fields.size()) {
    return std::unexpected(json::custom_error(
        fmt::format("invalid length {}, expected {} with {} elements", items.size(), expected, fields.size()),
        value.end_position()));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto ok = fields[i].read(items[i]); !ok) return ok;
  }
  return {};
}

std::expected<TranscriptSegment, json::Error> decode_segment(const json::Value& value) {
  TranscriptSegment segment;
  // The readers write straight into the local segment, which is returned only if they succeed.
  // Moving or adding an entry here changes which arrays can be read.
  const std::array fields = {
      json::field("id", segment.id),
      json::field("start_ms", segment.start_ms),
      json::field("end_ms", segment.end_ms),
      json::field("text", segment.text),
      json::field("speaker", segment.speaker),
      json::field("speaker_name", segment.speaker_name),
      json::field("confidence", segment.confidence),
  };
  if (auto ok = decode_record(value, kSegmentName, fields); !ok)
    return std::unexpected(std::move(ok.error()));
  return segment;
}

json::Field segments_field(std::vector<TranscriptSegment>& target) {
  return json::Field{"segments", true,
                     [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto items = json::decode_array(value);
                       if (!items) return std::unexpected(std::move(items.error()));
                       // Old contents go first, so a read replaces the list instead of adding to
                       // it. A bad segment leaves the target partly filled; from_json then drops
                       // the whole document.
                       target.clear();
                       target.reserve(items->size());
                       for (const json::Value& item : *items) {
                         auto segment = decode_segment(item);
                         if (!segment) return std::unexpected(std::move(segment.error()));
                         target.push_back(std::move(*segment));
                       }
                       return {};
                     }};
}

json::Field path_field(std::filesystem::path& target) {
  return json::Field{"source_path", true,
                     [&target](const json::Value& value) -> std::expected<void, json::Error> {
                       auto text = json::decode_string(value);
                       if (!text) return std::unexpected(std::move(text.error()));
                       target = std::filesystem::path(std::move(*text));
                       return {};
                     }};
}

json::Value optional_string(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

// Absent optional members are left out instead of being written as null. The keys match those
// decode_segment reads.
json::Value segment_to_value(const TranscriptSegment& segment) {
  json::Value object = json::Value::object();
  if (segment.id) object.add("id", json::Value::string(*segment.id));
  object.add("start_ms", json::Value::u64(segment.start_ms));
  object.add("end_ms", json::Value::u64(segment.end_ms));
  object.add("text", json::Value::string(segment.text));
  if (segment.speaker) object.add("speaker", json::Value::string(*segment.speaker));
  if (segment.speaker_name) object.add("speaker_name", json::Value::string(*segment.speaker_name));
  // The writer puts a non-finite float down as null.
  if (segment.confidence) object.add("confidence", json::Value::f32(*segment.confidence));
  return object;
}

// The bytes go in least significant first on any host, so the same transcript hashes alike on
// different machines: 258 becomes 02 01 00 00 00 00 00 00.
void append_u64_le(base::Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(bytes);
}

// The byte length goes in front so that neighbouring texts cannot run together: "ab" then "c"
// hashes other bytes than "a" then "bc".
void append_text(base::Sha256& hash, std::string_view text) {
  append_u64_le(hash, text.size());
  hash.update(text);
}

}  // namespace

std::expected<TranscriptDocument, json::Error> TranscriptDocument::from_json(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));

  TranscriptDocument doc;
  // This order is also the order of the array form, where a document needs exactly eleven items.
  // The readers refer to doc, so it has to be declared before them and stay put until decoding
  // ends.
  const std::array fields = {
      json::field("schema_version", doc.schema_version),
      json::field("model", doc.model),
      json::field("language", doc.language),
      path_field(doc.source_path),
      json::field("source_sample_rate_hz", doc.source_sample_rate_hz),
      json::field("source_channels", doc.source_channels),
      json::field("duration_ms", doc.duration_ms),
      time_field("created_at", doc.created_at),
      segments_field(doc.segments),
      optional_time_field("edited_at", doc.edited_at),
      json::field("machine_hash", doc.machine_hash),
  };
  if (auto ok = decode_record(*value, kDocumentName, fields); !ok)
    return std::unexpected(std::move(ok.error()));
  return doc;
}

// A failed read and malformed content come back as different kinds of VaultError, so a caller can
// tell an unreadable file from a bad one.
std::expected<TranscriptDocument, VaultError> TranscriptDocument::read_file(
    const std::filesystem::path& path) {
  auto bytes = base::read_whole_file(path);
  if (!bytes) return std::unexpected(VaultError::io(bytes.error()));
  auto doc = from_json(*bytes);
  if (!doc) return std::unexpected(VaultError::json(doc.error()));
  return std::move(*doc);
}

std::expected<std::string, json::Error> TranscriptDocument::to_json() const {
  // A path that has no JSON string form ends the call here, before any of the tree is built.
  auto path_text = json::path_to_string(source_path);
  if (!path_text) return std::unexpected(std::move(path_text.error()));

  json::Value segment_values = json::Value::array();
  for (const TranscriptSegment& segment : segments) segment_values.push(segment_to_value(segment));

  json::Value object = json::Value::object();
  if (schema_version) object.add("schema_version", json::Value::u64(*schema_version));
  object.add("model", json::Value::string(model));
  // An absent language is written as null, while schema_version, edited_at and machine_hash lose
  // their key when absent.
  object.add("language", optional_string(language));
  object.add("source_path", json::Value::string(std::move(*path_text)));
  object.add("source_sample_rate_hz", json::Value::u64(source_sample_rate_hz));
  object.add("source_channels", json::Value::u64(source_channels));
  object.add("duration_ms", json::Value::u64(duration_ms));
  object.add("created_at", json::Value::string(base::format_rfc3339(created_at)));
  object.add("segments", std::move(segment_values));
  if (edited_at) object.add("edited_at", json::Value::string(base::format_rfc3339(*edited_at)));
  if (machine_hash) object.add("machine_hash", json::Value::string(*machine_hash));
  return json::write_pretty(object);
}

// Call this once the segments are final, since a later change to a hashed member makes is_edited
// return true. Existing ids are kept. A missing one is made from the position among all segments,
// counted from zero, so the third segment gets "seg-2" even if the first two had ids of their own.
void TranscriptDocument::stamp_machine_output() {
  schema_version = 1;
  for (std::size_t position = 0; position < segments.size(); ++position) {
    if (!segments[position].id) segments[position].id = fmt::format("seg-{}", position);
  }
  // An edit time left in place would make is_edited return true whatever the hash says.
  edited_at.reset();
  machine_hash = transcript_machine_hash(segments);
}

// An edit time settles the matter without hashing. A document with neither an edit time nor a
// stored hash has nothing to compare with and counts as unedited.
bool TranscriptDocument::is_edited() const {
  if (edited_at) return true;
  return machine_hash && *machine_hash != transcript_machine_hash(segments);
}

// Times, text and speaker are hashed; id, speaker_name and confidence are not, so renaming a
// speaker's display name is no edit. Changing the order or layout of these bytes would make
// documents with stored hashes look edited.
std::string transcript_machine_hash(std::span<const TranscriptSegment> segments) {
  base::Sha256 hash;
  for (const TranscriptSegment& segment : segments) {
    append_u64_le(hash, segment.start_ms);
    append_u64_le(hash, segment.end_ms);
    append_text(hash, segment.text);
    if (segment.speaker) {
      // The marker byte keeps a segment without a speaker apart from one whose speaker is an empty
      // string.
      const std::array<std::uint8_t, 1> present{1};
      hash.update(present);
      append_text(hash, *segment.speaker);
    } else {
      const std::array<std::uint8_t, 1> absent{0};
      hash.update(absent);
    }
  }
  return hash.finish_hex();
}

}  // namespace kelvanto::vault
