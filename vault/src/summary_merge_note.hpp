#pragma once

#include <expected>
#include <string_view>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"

// Shared steps of the writers that find a note through the index, rewrite it and hand back its
// row. Callers hold the note's edit lock.
namespace kelvanto::vault {

class Vault;

// The note file the index names (its row read under the index mutex), read from
// <root>/<rel_path>. A row whose path would lead out of the vault counts as no row.
std::expected<Note, VaultError> read_indexed_note(Vault& vault, std::string_view note_id);

// The row as written, read back under the index mutex.
std::expected<NoteRow, VaultError> read_back_row(Vault& vault, std::string_view note_id);

// Equal when ASCII letters are folded; every other byte compares exactly.
bool equals_ascii_fold(std::string_view a, std::string_view b);

base::yaml::Node text_key(std::string_view name);

}  // namespace kelvanto::vault
