#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "kelvanto/vault/error.hpp"

// Moving a vault's notes and contacts into another folder when the user picks a new data
// folder: nothing is overwritten, nothing is deleted before it is safe elsewhere.
namespace kelvanto::vault {

// Shared by all moves of one data-folder change; incremented in place.
struct MoveSummary {
  std::uint64_t moved = 0;
  std::uint64_t renamed_on_collision = 0;  // files that took a new name beside an existing one
  friend bool operator==(const MoveSummary&, const MoveSummary&) = default;
};

struct ContentSummary {
  std::uint64_t meetings = 0;  // "*.md" anywhere under <root>/meetings
  std::uint64_t contacts = 0;  // "*.md" directly in <root>/contacts
  friend bool operator==(const ContentSummary&, const ContentSummary&) = default;
};

// Unreadable folders and entries count as nothing.
ContentSummary count_vault_documents(const std::filesystem::path& root);

// Moves every file under `source` to the same place under `destination`, creating folders as
// needed. A name already taken gets " (from previous folder)" (then " 2", " 3", …) before its
// extension. Each file is renamed, or, across file systems, copied, flushed to the device and
// only then removed at the source. A destination inside `source` is refused before anything
// moves. The first failure stops the move with `Io`; what moved so far stays moved.
std::expected<void, VaultError> move_vault_contents(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    MoveSummary& summary);

// Best effort: removes `folder` and the folders below it that are (or become) empty. Never
// removes a file and never follows a link.
void remove_empty_dirs(const std::filesystem::path& folder);

}  // namespace kelvanto::vault
