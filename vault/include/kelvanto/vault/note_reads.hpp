#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"

// Reading single notes of an open vault by id, their "My notes" section, and the calendar key.
namespace kelvanto::vault {

class Vault;

struct NoteAndRow {
  NoteRow row;
  Note note;
};

// The index row of `note_id` and the note file behind it; holds the index mutex only for the
// lookup and takes no edit lock. A file gone from the row's path is being renamed by another
// program (the desktop program's rename moves the file before its index row follows): it is read
// at its new name, found by its id in its folder, and the row's path and title follow it.
// `NoteNotFound` without a row, or when the file stays missing after a few looks.
std::expected<NoteAndRow, VaultError> read_note_and_row(Vault& vault, std::string_view note_id);

// The note of `read_note_and_row`.
std::expected<Note, VaultError> read_note(Vault& vault, std::string_view note_id);

// The same read for a writer holding the note's edit lock; a row whose path is absolute or
// climbs out of the vault counts as no row.
std::expected<Note, VaultError> read_indexed_note(Vault& vault, std::string_view note_id);

// The note's "My notes" content (see `manual_notes_of`), or nothing.
std::expected<std::optional<std::string>, VaultError> read_manual_notes(Vault& vault,
                                                                        std::string_view note_id);
// The name other callers know it by.
inline std::expected<std::optional<std::string>, VaultError> read_note_section(Vault& vault,
                                                                               std::string_view note_id) {
  return read_manual_notes(vault, note_id);
}

// Under the note's edit lock: `apply_note_calendar`, then, only when something changed, the file
// is rewritten and re-indexed. Gives whether the note changed.
std::expected<bool, VaultError> set_note_calendar(Vault& vault, std::string_view note_id,
                                                  const std::optional<base::yaml::Node>& calendar,
                                                  std::optional<std::string_view> event_title);

// The content of the body's "My notes" section with line breaks (only) stripped at both ends;
// nothing when there is no section or it holds nothing but line breaks.
std::optional<std::string> manual_notes_of(std::string_view body);

// Sets (or, without a value, removes) the header's `calendar` key; a non-blank event title
// replaces a placeholder title when a value is set. Returns whether the header changed.
bool apply_note_calendar(Frontmatter& header, const std::optional<base::yaml::Node>& calendar,
                         std::optional<std::string_view> event_title);

}  // namespace kelvanto::vault
