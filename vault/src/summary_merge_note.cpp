#include "summary_merge_note.hpp"

#include <algorithm>
#include <string>

#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Index rows come from the vault's own writers, but the database is a file like any other:
// a path that is absolute or climbs out of the root is never followed.
bool stays_in_vault(const std::filesystem::path& rel_path) {
  if (rel_path.empty() || rel_path.has_root_path()) return false;
  const std::filesystem::path normal = rel_path.lexically_normal();
  return !normal.empty() && *normal.begin() != "..";
}

}  // namespace

std::expected<Note, VaultError> read_indexed_note(Vault& vault, std::string_view note_id) {
  std::optional<NoteRow> row;
  {
    LockedIndex index = vault.lock_index();
    auto found = index->get_note(note_id);
    if (!found) return std::unexpected(std::move(found.error()));
    row = std::move(*found);
  }
  if (!row || !stays_in_vault(row->rel_path)) return std::unexpected(VaultError::note_not_found(note_id));
  return read_note_file(vault.root() / row->rel_path);
}

std::expected<NoteRow, VaultError> read_back_row(Vault& vault, std::string_view note_id) {
  LockedIndex index = vault.lock_index();
  auto found = index->get_note(note_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(VaultError::note_not_found(note_id));
  return std::move(**found);
}

bool equals_ascii_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

base::yaml::Node text_key(std::string_view name) {
  return base::yaml::Node::string(std::string(name));
}

}  // namespace kelvanto::vault
