/*
 * Builds the index record of one note from its parsed header, its body, its transcript text and
 * the file's stat data. derive_index_entry is the centre: it makes the path relative to the vault
 * root, normalises times and durations, hashes the indexed body and picks a few extra YAML keys
 * out of the header. Optional pieces that are missing or cannot be converted leave their field at
 * its default instead of failing the note. The helpers convert YAML to JSON, compare paths by
 * component and turn a stat time into nanoseconds.
 */
#include "kelvanto/vault/index_entry.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <variant>

#include "kelvanto/base/json.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/note_files.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;
namespace yaml = base::yaml;

std::optional<std::int64_t> nanos_since_epoch(const timespec& time) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  if (time.tv_sec < 0) return std::nullopt;
  // Rejects times whose nanosecond count would overflow, before multiplying. The largest accepted
  // time is 9223372036 s plus 854775807 ns, exactly the int64 maximum; with one nanosecond more
  // the division gives 9223372035 and the time is refused.
  if (time.tv_sec > (std::numeric_limits<std::int64_t>::max() - time.tv_nsec) / kNanosPerSecond) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time.tv_sec) * kNanosPerSecond + time.tv_nsec;
}

// Components without the empty and "." ones, so "a/./b/" and "a/b" compare equal.
std::vector<std::filesystem::path> plain_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// JSON keys are strings, so booleans and integers are spelled out: the YAML key 7 becomes "7".
// Floating-point, null, sequence and mapping keys give nothing, which makes to_json drop the whole
// tree.
std::optional<std::string> json_key(const yaml::Node& key) {
  if (!key.is_scalar()) return std::nullopt;
  const yaml::Node::Value value = key.value();
  if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return std::to_string(*n);
  return std::nullopt;
}

// Mappings become objects, sequences arrays, scalars their JSON form; nothing for a mapping key
// JSON cannot carry.
std::optional<json::Value> to_json(const yaml::Node& node) {
  switch (node.kind()) {
    case yaml::Node::Kind::sequence: {
      json::Value array = json::Value::array();
      for (const yaml::Node& item : node.items()) {
        std::optional<json::Value> converted = to_json(item);
        // One item that cannot be converted fails the entire value, so a partial array is never
        // returned.
        if (!converted) return std::nullopt;
        array.push(std::move(*converted));
      }
      return array;
    }
    case yaml::Node::Kind::mapping: {
      json::Value object = json::Value::object();
      for (const yaml::Entry& entry : node.entries()) {
        std::optional<std::string> key = json_key(entry.key);
        std::optional<json::Value> value = to_json(entry.value);
        if (!key || !value) return std::nullopt;
        object.add(std::move(*key), std::move(*value));
      }
      return object;
    }
    case yaml::Node::Kind::scalar:
      break;
  }
  const yaml::Node::Value value = node.value();
  if (const auto* flag = std::get_if<bool>(&value)) return json::Value::boolean(*flag);
  if (const auto* n = std::get_if<std::int64_t>(&value)) return json::Value::i64(*n);
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return json::Value::u64(*n);
  if (const auto* x = std::get_if<double>(&value))
    return std::isfinite(*x) ? json::Value::f64(*x) : json::Value();
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    if (!base::unicode::is_valid_utf8(*text)) return std::nullopt;
    return json::Value::string(std::string(*text));
  }
  return json::Value();
}

}  // namespace

std::expected<FileStamp, base::IoError> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  // Follows symbolic links, so the stamp describes the target. errno is read at once, before
  // another call can change it.
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(base::IoError::from_errno(errno));
  return FileStamp{nanos_since_epoch(info.st_mtim), static_cast<std::int64_t>(info.st_size)};
}

std::string vault_rel_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::vector<std::filesystem::path> base = plain_components(root);
  const std::vector<std::filesystem::path> full = plain_components(path);
  // Compares whole components, so root "/v" does not match "/vault/a.md". With root "/v/" and path
  // "/v/./a/b.md" the leading "/" and "v" match and "a", "b.md" remain. Components are compared as
  // written, without resolving ".." or links. A path outside the root is returned whole, as valid
  // UTF-8.
  if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) {
    return base::unicode::to_valid_utf8(path.string());
  }
  std::filesystem::path relative;
  for (std::size_t i = base.size(); i < full.size(); ++i) relative /= full[i];
  return path_to_slash_string(relative);
}

NoteIndexEntry derive_index_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                                  const Frontmatter& header, std::string_view body,
                                  std::string_view transcript_text) {
  NoteIndexEntry entry;
  entry.id = header.id;
  entry.rel_path = vault_rel_path(root, path);
  entry.title = header.title;
  // Both times are written with the same UTC suffix style, so their text form does not vary
  // between notes in that respect.
  entry.started_at = base::format_rfc3339(header.started_at, base::UtcSuffix::plus_zero);
  if (header.ended_at) entry.ended_at = base::format_rfc3339(*header.ended_at, base::UtcSuffix::plus_zero);
  if (header.duration_seconds) {
    entry.duration_seconds = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*header.duration_seconds, std::numeric_limits<std::int64_t>::max()));
  }
  entry.audio_rel = header.audio;
  if (header.transcript) entry.transcript_rel = header.transcript->path();
  entry.indexed_body = indexed_body_of(body, header.tags);
  entry.transcript_text = std::string(transcript_text);
  // Hashes the indexed body, which is built from body and tags, so a change to another header
  // field alone does not alter this hash.
  entry.content_hash = base::sha256_hex(entry.indexed_body);
  // A failed stat leaves both fields unset and the entry is still returned. A time that
  // nanos_since_epoch refuses loses only the mtime, not the size.
  if (const auto stamp = file_stamp(path)) {
    entry.file_mtime = stamp->mtime_nanos;
    entry.file_size = stamp->size;
  }
  entry.summary_line = summary_line_of(header, body);
  entry.participants = header.participants;
  entry.tags = header.tags;
  entry.speaker_count = speaker_count_of(header, transcript_text);
  if (const yaml::Node* attribution = find_extra_key(header.extra, "participant_attribution")) {
    if (std::optional<json::Value> converted = to_json(*attribution)) {
      entry.attribution_json = json::write_compact(*converted);
    }
  }
  if (const yaml::Node* status = find_extra_key(header.extra, "processing_status")) {
    // A status that is not a string is skipped, not converted.
    if (const std::optional<std::string_view> text = status->as_string()) entry.processing_status = *text;
  }
  if (const yaml::Node* items = find_extra_key(header.extra, "action_items"); items && items->is_sequence()) {
    entry.action_items = action_item_rows(items->items());
  }
  return entry;
}

}  // namespace kelvanto::vault
