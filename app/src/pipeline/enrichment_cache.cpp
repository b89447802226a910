/*
 * Stores the result of an enrichment pass as JSON and computes the key that tells whether a stored
 * result still fits. The key is a SHA-256 over the audio file and a byte string framed from the
 * transcript, notes, model names, settings and calendar candidates. Writing builds a JSON tree,
 * checks its text and hands it to the file helper; reading parses, refuses repeated keys and
 * decodes field by field. Reading does not compare keys, so the caller must do that before using a
 * record. Reader and writer of a structure share member names and must change together.
 */
#include "kelvanto/app/pipeline/enrichment_cache.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>

#include "kelvanto/app/pipeline/content_key.hpp"
#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_repeated_keys.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace json = base::json;
namespace yaml = base::yaml;
using Outcome = std::expected<void, json::Error>;

// Little-endian framing into a byte string, mirroring the hash helpers.
void put_u64(std::string& out, std::uint64_t v) {
  // Lowest byte first, whatever the machine's own order: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_label(std::string& out, std::string_view label) {
  // The zero byte sets the label off from unframed text before it, such as the model names.
  out += '\0';
  out += label;
}
void put_sized(std::string& out, std::string_view text) {
  // With the length in front, the texts ab, c and a, bc give different bytes though their letters
  // run together the same.
  put_u64(out, text.size());
  out += text;
}

// Only the last path component counts, so moving the model folder leaves the key unchanged. A name
// that is empty or not UTF-8 becomes a question mark.
std::string model_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::unicode::is_valid_utf8(name)) return "?";
  return name;
}

// Recurses through lists and mappings. Scalars keep the type the YAML node reports, so a number is
// not stored as a string and comes back from `json_to_yaml` as a number.
json::Value yaml_to_json(const yaml::Node& node) {
  switch (node.kind()) {
    case yaml::Node::Kind::sequence: {
      json::Value out = json::Value::array();
      for (const auto& item : node.items()) out.push(yaml_to_json(item));
      return out;
    }
    case yaml::Node::Kind::mapping: {
      json::Value out = json::Value::object();
      // Tags are not kept; a key that is itself a collection cannot name a JSON member.
      for (const auto& entry : node.entries()) {
        if (entry.key.is_scalar()) out.add(entry.key.text(), yaml_to_json(entry.value));
      }
      return out;
    }
    case yaml::Node::Kind::scalar:
      break;
  }
  const auto value = node.value();
  if (std::holds_alternative<bool>(value)) return json::Value::boolean(std::get<bool>(value));
  if (std::holds_alternative<std::int64_t>(value)) return json::Value::i64(std::get<std::int64_t>(value));
  if (std::holds_alternative<std::uint64_t>(value)) return json::Value::u64(std::get<std::uint64_t>(value));
  if (std::holds_alternative<double>(value)) return json::Value::f64(std::get<double>(value));
  if (std::holds_alternative<std::string_view>(value))
    return json::Value::string(std::string(std::get<std::string_view>(value)));
  return json::Value::null();
}

// Turns cached `extra` values back into YAML nodes. Objects leave the switch and are handled after
// it; their keys become string nodes, so a YAML key that was the number 7 comes back as the text
// 7.
yaml::Node json_to_yaml(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return yaml::Node::null();
    case json::Kind::boolean:
      return yaml::Node::boolean(value.as_bool());
    case json::Kind::u64:
      return yaml::Node::unsigned_integer(value.as_u64());
    case json::Kind::i64:
      return yaml::Node::integer(value.as_i64());
    case json::Kind::f32:
      return yaml::Node::floating(value.as_f32());
    case json::Kind::f64:
      return yaml::Node::floating(value.as_f64());
    case json::Kind::string:
      return yaml::Node::string(value.as_string());
    case json::Kind::array: {
      std::vector<yaml::Node> items;
      for (const auto& item : value.as_array()) items.push_back(json_to_yaml(item));
      return yaml::Node::sequence(std::move(items));
    }
    case json::Kind::object:
      break;
  }
  std::vector<yaml::Entry> entries;
  for (const auto& member : value.as_object())
    entries.push_back({yaml::Node::string(member.key), json_to_yaml(member.value)});
  return yaml::Node::mapping(std::move(entries));
}

Outcome read_segment(const json::Value& value, vault::TranscriptSegment& s) {
  const json::Field fields[] = {json::field("id", s.id),
                                json::field("start_ms", s.start_ms),
                                json::field("end_ms", s.end_ms),
                                json::field("text", s.text),
                                json::field("speaker", s.speaker),
                                json::field("speaker_name", s.speaker_name),
                                json::field("confidence", s.confidence)};
  return json::decode_fields(value, "struct TranscriptSegment", fields);
}

json::Value segment_value(const vault::TranscriptSegment& s) {
  json::Value out = json::Value::object();
  // Optional members are left out when unset; the names must match the table in `read_segment`.
  if (s.id) out.add("id", json::Value::string(*s.id));
  out.add("start_ms", json::Value::u64(s.start_ms)).add("end_ms", json::Value::u64(s.end_ms));
  out.add("text", json::Value::string(s.text));
  if (s.speaker) out.add("speaker", json::Value::string(*s.speaker));
  if (s.speaker_name) out.add("speaker_name", json::Value::string(*s.speaker_name));
  if (s.confidence) out.add("confidence", json::Value::f32(*s.confidence));
  return out;
}

Outcome read_summary(const json::Value& value, vault::MeetingSummary& summary) {
  // Gathered apart and moved into the summary once all fields have decoded, while `extra` is
  // filled in place; on an error the caller must drop the summary.
  std::vector<std::string> tags;
  const json::Field fields[] = {
      json::field("title", summary.title),
      {"tags", true,
       [&tags](const json::Value& v) -> Outcome {
         auto items = json::decode_array(v);
         if (!items) return std::unexpected(items.error());
         for (const auto& item : *items) {
           auto tag = json::decode_string(item);
           if (!tag) return std::unexpected(tag.error());
           tags.push_back(std::move(*tag));
         }
         return {};
       }},
      {"extra", true,
       [&summary](const json::Value& v) -> Outcome {
         auto members = json::decode_object(v);
         if (!members) return std::unexpected(members.error());
         for (const auto& m : *members)
           summary.extra.push_back({yaml::Node::string(m.key), json_to_yaml(m.value)});
         return {};
       }},
      json::field("body_md", summary.body_md)};
  if (auto ok = json::decode_fields(value, "struct MeetingSummary", fields); !ok) return ok;
  summary.tags = std::move(tags);
  return {};
}

json::Value summary_value(const vault::MeetingSummary& summary) {
  json::Value tags = json::Value::array();
  for (const auto& tag : summary.tags) tags.push(json::Value::string(tag));
  json::Value extra = json::Value::object();
  for (const auto& entry : summary.extra) {
    // The key of an entry becomes a JSON member name, so an entry with a list or mapping as its
    // key does not reach the cache.
    if (entry.key.is_scalar()) extra.add(entry.key.text(), yaml_to_json(entry.value));
  }
  return json::Value::object()
      .add("title", summary.title ? json::Value::string(*summary.title) : json::Value::null())
      .add("tags", std::move(tags))
      .add("extra", std::move(extra))
      .add("body_md", json::Value::string(summary.body_md));
}

// Every string of a value is UTF-8 (keys included).
bool all_utf8(const json::Value& value) {
  if (value.is_string()) return base::unicode::is_valid_utf8(value.as_string());
  if (value.is_array()) {
    for (const auto& item : value.as_array())
      if (!all_utf8(item)) return false;
  }
  if (value.is_object()) {
    for (const auto& m : value.as_object())
      if (!base::unicode::is_valid_utf8(m.key) || !all_utf8(m.value)) return false;
  }
  return true;
}

}  // namespace

std::string shortest_fixed(float value) {
  // Without a precision argument `to_chars` writes the fewest digits that read back as the same
  // float, and it ignores the locale: 0.5 gives 0.5 and 1.0 gives 1. The buffer holds any finite
  // float in this form, since the largest needs 39 digits and the smallest, near 1e-45, needs 47
  // characters, so the error code needs no check.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// Frames the inputs in a fixed order. A change to the order, a label or the framing changes every
// key, so stored records stop matching. Of a segment only times and text count; its speaker, name
// and confidence can change without a new key.
std::string enrichment_key_tail(const EnrichmentKeyInputs& in) {
  std::string out;
  put_label(out, "transcript:");
  put_u64(out, in.segments.size());
  for (const auto& s : in.segments) {
    put_u64(out, s.start_ms);
    put_u64(out, s.end_ms);
    put_sized(out, s.text);
  }
  put_label(out, "manual_notes:");
  // No notes and empty notes give the same bytes, a zero length, so both share a key.
  if (in.manual_notes) {
    put_sized(out, *in.manual_notes);
  } else {
    put_u64(out, 0);
  }
  put_label(out, "diarize_model:");
  // Both diarization models must be present to be named, as in seg.onnx+emb.onnx; with just one of
  // them the key says none.
  out += in.segmentation_model && in.embedding_model
             ? model_name(*in.segmentation_model) + "+" + model_name(*in.embedding_model)
             : "none";
  put_label(out, "summarize_model:");
  out += in.summarizer_model ? model_name(*in.summarizer_model) : "none";
  put_label(out, "config:");
  for (const bool flag : {in.diarization_enabled, in.summarization_enabled, in.auto_attribution_enabled,
                          !in.calendar_candidates.empty()})
    out += static_cast<char>(flag ? 1 : 0);
  out += "ct=" + shortest_fixed(in.diarize_cluster_threshold) + ";on=" + shortest_fixed(in.overlap_near) +
         ";aa_abs=" + shortest_fixed(in.auto_attribution_tau_abs) +
         ";aa_margin=" + shortest_fixed(in.auto_attribution_tau_margin);
  put_label(out, "calendar_attendees:");
  put_u64(out, in.calendar_candidates.size());
  for (const auto& c : in.calendar_candidates) {
    put_sized(out, c.display_name);
    put_sized(out, c.contact_slug.value_or(""));
    put_u64(out, static_cast<std::uint64_t>(c.speaker_id.value_or(0)));
    // Tells a candidate with speaker id 0 from one without an id, since both write 0 above.
    out += static_cast<char>(c.speaker_id ? 1 : 0);
  }
  return out;
}

std::optional<std::string> enrichment_cache_key(const EnrichmentKeyInputs& inputs) {
  base::Sha256 hash;
  hash.update(std::string_view("kelvanto-enrichment-cache-v"));
  // Changing this number makes stored keys differ, so old records are recomputed instead of
  // reused.
  hash_u32(hash, 1);
  hash_label(hash, "audio:");
  // Without readable audio there is no key, and the pass then neither looks for a record nor
  // writes one.
  if (!hash_file(hash, inputs.audio)) return std::nullopt;
  hash.update(enrichment_key_tail(inputs));
  return hash.finish_hex();
}

std::expected<EnrichmentCache, json::Error> parse_enrichment_cache(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  // Checked before decoding, so the field tables below do not have to choose between two values
  // for one name.
  if (auto ok = json::refuse_repeated_keys(*document); !ok) return std::unexpected(ok.error());
  EnrichmentCache cache;
  const json::Field fields[] = {
      json::field("key", cache.key),
      {"segments", true,
       [&cache](const json::Value& v) -> Outcome {
         auto items = json::decode_array(v);
         if (!items) return std::unexpected(items.error());
         for (const auto& item : *items) {
           vault::TranscriptSegment segment;
           if (auto ok = read_segment(item, segment); !ok) return ok;
           cache.segments.push_back(std::move(segment));
         }
         return {};
       }},
      {"speakers", false,
       [&cache](const json::Value& v) -> Outcome {
         if (v.is_null()) return {};
         auto speakers = voiceid::speakers_from_value(v);
         if (!speakers) return std::unexpected(speakers.error());
         cache.speakers = std::move(*speakers);
         return {};
       }},
      {"summary", false,
       [&cache](const json::Value& v) -> Outcome {
         // Null is how the writer marks a pass without a summary, so it leaves the optional empty
         // and is not an error.
         if (v.is_null()) return {};
         vault::MeetingSummary summary;
         if (auto ok = read_summary(v, summary); !ok) return ok;
         cache.summary = std::move(summary);
         return {};
       }},
  };
  if (auto ok = json::decode_fields(*document, "struct EnrichmentCache", fields); !ok)
    return std::unexpected(ok.error());
  return cache;
}

// A missing, unreadable or malformed file gives the same empty result, so a damaged record costs a
// recompute and not a failed pass.
std::optional<EnrichmentCache> read_enrichment_cache(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::nullopt;
  auto cache = parse_enrichment_cache(*text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

std::expected<std::string, std::string> serialize_enrichment_cache(const EnrichmentCache& cache) {
  json::Value segments = json::Value::array();
  for (const auto& s : cache.segments) segments.push(segment_value(s));
  json::Value speakers = json::Value::null();
  if (cache.speakers) {
    auto value = voiceid::speakers_value(cache.speakers->participants);
    if (!value) return std::unexpected(value.error());
    speakers = std::move(*value);
  }
  json::Value root = json::Value::object()
                         .add("key", json::Value::string(cache.key))
                         .add("segments", std::move(segments))
                         .add("speakers", std::move(speakers))
                         .add("summary", cache.summary ? summary_value(*cache.summary) : json::Value::null());
  // Done on the finished tree, so it also covers nested values and member names from `extra`,
  // which a check of the plain fields would not reach.
  if (!all_utf8(root)) return std::unexpected("text that is not UTF-8");
  return json::write_pretty(root);
}

std::expected<void, base::IoError> write_enrichment_cache(const EnrichmentCache& cache,
                                                          const std::filesystem::path& path) {
  auto text = serialize_enrichment_cache(cache);
  // The text of the error is dropped: callers get one error type, and EINVAL stands for a record
  // that could not be serialized.
  if (!text) return std::unexpected(base::IoError::from_errno(EINVAL));
  return base::write_file_atomically(path, *text);
}

}  // namespace kelvanto::app::pipeline
