/*
 * Turns a note id into the transcript segments its header points at, and checks that the citations
 * of a relational extraction land on real segments. verify_relational_extraction leads through
 * check_citation and read_transcript_segments to transcript_path, and RawTranscriptDoc::from_json
 * decodes the bytes found there. Along that path an empty optional means there is no transcript to
 * use, while an unexpected value carries an index, file or JSON error. check_citation is where
 * absence turns into an error.
 */
#include "kelvanto/vault/relations_transcript.hpp"

#include <fmt/format.h>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/vault.hpp"
#include "vault_move_paths.hpp"

namespace kelvanto::vault {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

std::expected<RawTranscriptSegment, json::Error> parse_segment(const json::Value& value) {
  RawTranscriptSegment segment;
  std::optional<std::string> id;
  std::optional<std::uint64_t> start_ms;
  std::optional<std::uint64_t> end_ms;
  const json::Field fields[] = {
      json::field("id", id),
      json::field("start_ms", start_ms),
      json::field("end_ms", end_ms),
      json::field("text", segment.text),
      json::field("speaker", segment.speaker),
      json::field("speaker_name", segment.speaker_name),
  };
  if (auto decoded = json::decode_fields(value, "struct RawTranscriptSegment", fields); !decoded)
    return std::unexpected(std::move(decoded.error()));
  // Absent values become "" and 0 here. The empty id is only temporary: from_json replaces it,
  // since the segment's position is not known at this point.
  segment.id = id.value_or("");
  segment.start_ms = start_ms.value_or(0);
  segment.end_ms = end_ms.value_or(0);
  return segment;
}

// The first bad segment fails the whole list, so no partial transcript comes back. Order is kept
// because from_json derives ids from positions.
std::expected<std::vector<RawTranscriptSegment>, json::Error> parse_segments(const json::Value& value) {
  auto items = json::decode_array(value);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<RawTranscriptSegment> segments;
  for (const json::Value& item : *items) {
    auto segment = parse_segment(item);
    if (!segment) return std::unexpected(std::move(segment.error()));
    segments.push_back(std::move(*segment));
  }
  return segments;
}

// A header path is only followed when it stays in the vault, links included: notes arrive from
// other editors and sync services, and the path would otherwise let a note read any file.
std::optional<fs::path> confined_transcript(const fs::path& root, const fs::path& note_rel_path,
                                            std::string_view reference) {
  // Stripped before the emptiness test, so a bare "./" counts as no reference.
  if (reference.starts_with("./")) reference.remove_prefix(2);
  if (reference.empty() || reference.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path relative(reference);
  // Joining with a rooted path would discard the folder and the vault root on the left.
  if (relative.has_root_path()) return std::nullopt;
  const fs::path folder = note_rel_path.parent_path();
  // Normalizing leaves a leading ".." only when the path climbs above the root. For a note in
  // meetings/, "../t.json" becomes "t.json" and passes, while "../../t.json" becomes "../t.json"
  // and is refused. This is text only; links are handled below.
  const fs::path inside = (folder / relative).lexically_normal();
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;

  const fs::path candidate = folder.empty() ? root / relative : root / folder / relative;
  std::error_code error;
  if (!fs::exists(candidate, error) || error) return std::nullopt;
  // Both sides are resolved, since the root may itself be reached through a link and would then
  // not be a prefix of the resolved candidate.
  const fs::path canonical_root = resolved_path(root);
  const fs::path canonical_candidate = resolved_path(candidate);
  if (canonical_root.empty() || canonical_candidate.empty() ||
      !path_is_within(canonical_candidate, canonical_root))
    return std::nullopt;
  return candidate;
}

// Id and start must match in the same segment, and exactly: a citation of (seg-2, 4001) does not
// resolve to a segment (seg-2, 4000).
bool resolves(const std::vector<RawTranscriptSegment>& segments, const Citation& citation) {
  for (const RawTranscriptSegment& segment : segments)
    if (segment.id == citation.segment_id && segment.start_ms == citation.start_ms) return true;
  return false;
}

}  // namespace

std::expected<RawTranscriptDoc, json::Error> RawTranscriptDoc::from_json(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  RawTranscriptDoc doc;
  // Two shapes are accepted: an object with "segments", or an array whose single element is the
  // segment list. A bare list of two segments therefore fails with "invalid length 2".
  if (value->is_array()) {
    const json::Value::Array& items = value->as_array();
    if (items.size() != 1)
      return std::unexpected(json::custom_error(
          fmt::format("invalid length {}, expected struct RawTranscriptDoc with 1 element", items.size()),
          value->end_position()));
    auto segments = parse_segments(items.front());
    if (!segments) return std::unexpected(std::move(segments.error()));
    doc.segments = std::move(*segments);
  } else {
    const json::Field fields[] = {
        json::Field{"segments", false,
                    [&doc](const json::Value& list) -> std::expected<void, json::Error> {
                      auto segments = parse_segments(list);
                      if (!segments) return std::unexpected(std::move(segments.error()));
                      doc.segments = std::move(*segments);
                      return {};
                    }},
    };
    if (auto decoded = json::decode_fields(*value, "struct RawTranscriptDoc", fields); !decoded)
      return std::unexpected(std::move(decoded.error()));
  }
  // The number is the zero-based position among all segments, not among the blank ones: ids "a",
  // "", "b", "" become "a", "seg-1", "b", "seg-3". Citations are compared with these filled-in
  // ids.
  for (std::size_t position = 0; position < doc.segments.size(); ++position) {
    RawTranscriptSegment& segment = doc.segments[position];
    if (base::unicode::is_blank(segment.id)) segment.id = fmt::format("seg-{}", position);
  }
  return doc;
}

std::expected<std::optional<fs::path>, VaultError> transcript_path(Vault& vault, std::string_view note_id) {
  std::optional<NoteRow> row;
  {
    // The lock covers only the row lookup and is released before the note is read from disk.
    LockedIndex index = vault.lock_index();
    auto found = index->get_note(note_id);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row) return std::nullopt;
  const fs::path rel_path(row->rel_path);
  const fs::path normal = rel_path.lexically_normal();
  // The row's path gets the same textual check before it is joined to the root.
  if (rel_path.has_root_path() || normal.empty() || *normal.begin() == "..") return std::nullopt;

  auto note = read_note_file(vault.root() / rel_path);
  if (!note) return std::unexpected(std::move(note.error()));
  if (!note->frontmatter.transcript) return std::nullopt;
  return confined_transcript(vault.root(), rel_path, note->frontmatter.transcript->path());
}

// A transcript with no segments gives an engaged but empty vector, distinct from the empty
// optional for no transcript.
std::expected<std::optional<std::vector<RawTranscriptSegment>>, VaultError> read_transcript_segments(
    Vault& vault, std::string_view note_id) {
  auto path = transcript_path(vault, note_id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::nullopt;
  auto bytes = base::read_whole_file(**path);
  if (!bytes) return std::unexpected(VaultError::io(bytes.error()));
  auto doc = RawTranscriptDoc::from_json(*bytes);
  if (!doc) return std::unexpected(VaultError::json(doc.error()));
  return std::move(doc->segments);
}

// Reports the first citation that fails, entities before relations. A transcript is required even
// when the extraction cites nothing.
std::expected<void, VaultError> check_citation(Vault& vault, const RelationalExtraction& extraction) {
  auto segments = read_transcript_segments(vault, extraction.meeting_id);
  if (!segments) return std::unexpected(std::move(segments.error()));
  if (!*segments)
    return std::unexpected(
        VaultError::invalid_relational_extraction("a relational artifact requires a transcript sidecar"));
  auto unresolved = [&](const Citation& citation) {
    return VaultError::invalid_relational_extraction(
        fmt::format("citation ({}, {}) does not resolve in meeting {}", citation.segment_id,
                    citation.start_ms, extraction.meeting_id));
  };
  for (const EntityRecord& entity : extraction.entities)
    if (!resolves(**segments, entity.citation)) return std::unexpected(unresolved(entity.citation));
  for (const RelationRecord& relation : extraction.relations)
    if (!resolves(**segments, relation.citation)) return std::unexpected(unresolved(relation.citation));
  return {};
}

std::expected<void, VaultError> verify_relational_extraction(Vault& vault,
                                                             const RelationalExtraction& extraction) {
  // Validation comes first, so a malformed extraction is refused without touching the index or any
  // file.
  if (auto valid = extraction.validate(); !valid)
    return std::unexpected(VaultError::invalid_relational_extraction(valid.error()));
  return check_citation(vault, extraction);
}

}  // namespace kelvanto::vault
