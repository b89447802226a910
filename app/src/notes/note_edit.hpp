#pragma once

// The read-modify-write of one note file that the tag, topic, own-notes and meeting-type commands
// share: under the note's edit lock, read the file, change it, write it back atomically and
// re-index it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::notes {

enum class NoteFile {
  indexed,          // the file the index row names
  draft_or_indexed  // the recording's draft when the id names one, else the indexed file
};

using NoteChange = std::function<void(vault::Note& note)>;

// Returns the path written. A failed re-indexing leaves the file written; the next rescan catches up.
std::expected<std::filesystem::path, vault::VaultError> edit_note(vault::Vault& vault,
                                                                  std::string_view note_id, NoteFile which,
                                                                  const NoteChange& change);

}  // namespace kelvanto::app::notes
