/*
 * Changes one note on disk and in the index as a single step under that note's lock. edit_note
 * picks the file through read_target, lets the caller's change work on the note in memory, then
 * writes and re-indexes it.
 */
#include "note_edit.hpp"

#include <mutex>
#include <system_error>

#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::app::notes {
namespace {

namespace fs = std::filesystem;

// Only a plain file name can name a draft; anything else could reach outside the captures folder.
bool is_plain_name(std::string_view id) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end at the
  // backslash.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<vault::Note, vault::VaultError> read_target(vault::Vault& vault, std::string_view note_id,
                                                          NoteFile which) {
  if (which == NoteFile::draft_or_indexed && is_plain_name(note_id)) {
    const fs::path draft = vault::draft_path(vault.root(), note_id);
    std::error_code error;
    // With an error code a failed check doesn't throw but reads as no draft, and the indexed note
    // is used.
    if (fs::is_regular_file(draft, error)) return vault::read_note_file(draft);
  }
  return vault::read_indexed_note(vault, note_id);
}

}  // namespace

std::expected<fs::path, vault::VaultError> edit_note(vault::Vault& vault, std::string_view note_id,
                                                     NoteFile which, const NoteChange& change) {
  const std::shared_ptr<vault::NoteLock> lock = vault.note_lock(note_id);
  // Held from the read to the re-index, so two edits can't overwrite each other's change.
  std::lock_guard edit(*lock);
  auto note = read_target(vault, note_id, which);
  if (!note) return std::unexpected(std::move(note.error()));
  change(*note);
  if (auto written = vault::write_note_file(note->path, note->frontmatter, note->body); !written)
    return std::unexpected(std::move(written.error()));
  // A note without a transcript section is indexed with an empty transcript.
  const std::string transcript = vault::split_transcript_section(note->body).value_or("");
  if (auto indexed = vault::index_note(vault, note->path, note->frontmatter, note->body, transcript);
      !indexed)
    return std::unexpected(std::move(indexed.error()));
  return note->path;
}

}  // namespace kelvanto::app::notes
