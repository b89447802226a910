#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/action_items_row.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// What one write of a note puts into the index, derived from the header and body that were
// written. Both the writers of a note and the rescan derive it the same way.
namespace kelvanto::vault {

struct NoteIndexEntry {
  std::string id;
  std::string rel_path;
  std::string title;
  std::string started_at;  // RFC 3339 with "+00:00"
  std::optional<std::string> ended_at;
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> audio_rel;
  std::optional<std::string> transcript_rel;
  std::string indexed_body;                // the body, then the tags as words
  std::string transcript_text;             // empty when the note has no transcript section
  std::string content_hash;                // SHA-256 of the indexed body, lower-case hex
  std::optional<std::int64_t> file_mtime;  // nanoseconds since the epoch
  std::optional<std::int64_t> file_size;
  std::optional<std::string> summary_line;
  std::vector<std::string> participants;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> speaker_count;
  std::optional<std::string> attribution_json;
  std::optional<std::string> processing_status;  // the header's, when it is a text
  std::vector<ActionItemRow> action_items;       // `note_id` left empty; the writer fills it
};

// The change detector the rescan compares: modification time and size of a note file.
struct FileStamp {
  std::optional<std::int64_t> mtime_nanos;  // absent before 1970 or beyond 64 bits
  std::int64_t size = 0;
};

// stat(2), following links.
std::expected<FileStamp, base::IoError> file_stamp(const std::filesystem::path& path);

// The path relative to `root` joined with "/"; the whole path as text when it is not under `root`.
std::string vault_rel_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The text after the first "## Transcript" heading, without the line breaks that follow the
// heading and without trailing white space; nothing when there is none or it is blank.
std::optional<std::string> split_transcript_section(std::string_view body);

// The first sentence of the header's `summary`, else of the body's first "## Summary" paragraph,
// at most 240 characters; nothing for placeholder text (starting with "_").
std::optional<std::string> summary_line_of(const Frontmatter& header, std::string_view body);

// The header's `speaker_count` when positive, else the distinct labels of "> [time] Label: text"
// lines, when at least three quarters of those lines carry a label.
std::optional<std::uint32_t> speaker_count_of(const Frontmatter& header, std::string_view transcript_text);

// The body, or the body, two line breaks and the tags joined with spaces.
std::string indexed_body_of(std::string_view body, const std::vector<std::string>& tags);

// The whole entry; the file stamp is read from `path` (both absent when it cannot be).
NoteIndexEntry derive_index_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                                  const Frontmatter& header, std::string_view body,
                                  std::string_view transcript_text);

}  // namespace kelvanto::vault
