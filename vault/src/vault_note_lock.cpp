#include <system_error>

#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

// Only a plain file name can name a draft; anything else would make us read outside captures/.
bool is_plain_name(std::string_view key) {
  return !key.empty() && key != "." && key != ".." &&
         key.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::shared_ptr<NoteLock> Vault::note_lock(std::string_view key) {
  std::string resolved(key);
  if (is_plain_name(key)) {
    const std::filesystem::path draft = draft_path(root_, key);
    std::error_code error;
    if (std::filesystem::is_regular_file(draft, error)) {
      if (auto note = read_note_file(draft)) {
        resolved = std::move(note->frontmatter.id);
      } else {
        // An unreadable draft still has the index row that was written with it.
        const std::string rel_path = vault_rel_path(root_, draft);
        auto id = lock_index()->id_for_rel_path(rel_path);
        if (id && *id) resolved = std::move(**id);
      }
    }
  }
  return note_locks_->get(resolved);
}

}  // namespace kelvanto::vault
