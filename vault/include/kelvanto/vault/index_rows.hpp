#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/action_items_row.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_entry.hpp"

// Reading the index's note and action-item rows back, and the write of one note that keeps its
// row, full-text row and action-item rows in step. The `VaultIndex` members that write and read
// these rows are defined with them.
namespace kelvanto::vault {

class Statement;
class Vault;

// The columns every note read selects, in this order (the search prefixes each with "n.").
inline constexpr std::string_view kNoteRowColumns =
    "id, title, started_at, duration_seconds, rel_path, audio_rel, transcript_rel, summary_line, "
    "participants_json, tags_json, speaker_count, participants_attribution_json, processing_status";

// The to-do list's query over every action-item row.
inline constexpr std::string_view kListActionItemsSql =
    "SELECT note_id, ord, item_id, text, status, source, owner, due, due_date, created, source_meeting, "
    "topics_json FROM action_items ORDER BY note_id, ord";

// One `notes` row as read back. Malformed JSON columns read as empty, an unreadable start time
// as the time of reading.
struct NoteRow {
  std::string id;
  std::string title;
  base::UtcInstant started_at;
  std::optional<std::int64_t> duration_seconds;
  std::string rel_path;
  std::optional<std::string> audio_rel;
  std::optional<std::string> transcript_rel;
  bool has_transcript = false;
  std::optional<std::string> summary_line;
  std::vector<std::string> participants;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> speaker_count;
  std::map<std::string, std::string> participants_attribution;
  std::optional<std::string> processing_status;

  // Maps the current row of a statement that selected `kNoteRowColumns`. A NULL or non-text
  // required column, or a non-integer in an integer column, is a `Sqlite` error.
  static std::expected<NoteRow, VaultError> from_row(const Statement& row);

  friend bool operator==(const NoteRow&, const NoteRow&) = default;
};

// Every row of a statement that selected the columns of `kListActionItemsSql`; stops at the
// first row that does not map.
std::expected<std::vector<ActionItemRow>, VaultError> action_item_rows_from(Statement& rows);

// Writes the note's entry to the index under the vault's index mutex. The caller holds the note's
// edit lock and passes the header and body it has just written, and the text of the body's
// transcript section (empty when none).
std::expected<void, VaultError> index_note(Vault& vault, const std::filesystem::path& path,
                                           const Frontmatter& header, std::string_view body,
                                           std::string_view transcript_text);

// A stored embedding: little-endian IEEE half-precision values. An odd length is an error
// ("embedding BLOB length is not a multiple of 2 (not float16-packed)").
std::expected<std::vector<float>, std::string> decode_f16_vector(std::span<const std::uint8_t> bytes);

}  // namespace kelvanto::vault
