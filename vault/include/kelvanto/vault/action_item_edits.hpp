#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/note.hpp"

// The user's edits of a note's action items, one item at a time. Each runs under the note's
// edit lock and ends with the same commit: normalise the list, store it, re-render the
// "## Action items" section, write the note and re-index it.
namespace kelvanto::vault {

class Vault;

// The entry is a mapping whose text `id` equals `id` with ASCII letters folded.
bool action_item_id_matches(const base::yaml::Node& item, std::string_view id);

// Stores `items` as the note's `action_items` (the key goes when the list is empty), re-renders
// the section and writes and re-indexes the note. The caller holds the note's edit lock and
// read `note` under it.
std::expected<void, VaultError> commit_action_items(Vault& vault, Note& note,
                                                    std::vector<base::yaml::Node> items,
                                                    base::Clock& clock = base::system_clock(),
                                                    base::IdSource& ids = base::random_id_source());

// Under the note's edit lock: reads the note, hands its current item list (empty when absent or
// not a list) to `edit`, and commits the result. An error from `edit` leaves the note as it was.
using ActionItemsEdit = std::function<std::expected<void, VaultError>(std::vector<base::yaml::Node>& items)>;
std::expected<void, VaultError> edit_action_items(Vault& vault, std::string_view note_id,
                                                  const ActionItemsEdit& edit,
                                                  base::Clock& clock = base::system_clock(),
                                                  base::IdSource& ids = base::random_id_source());

// Finds the one item with this id anywhere in the vault and gives it `status`, one of "todo",
// "in_progress", "done", "cancelled", "deferred" exactly. The item becomes the user's own.
std::expected<void, VaultError> set_action_item_status(Vault& vault, std::string_view item_id,
                                                       std::string_view status,
                                                       base::Clock& clock = base::system_clock(),
                                                       base::IdSource& ids = base::random_id_source());

// Removes the item at `index` when the user added it (`source` "manual"); any other item stays.
// The note is rewritten and re-indexed either way.
std::expected<void, VaultError> remove_manual_action_item(Vault& vault, std::string_view note_id,
                                                          std::size_t index,
                                                          base::Clock& clock = base::system_clock(),
                                                          base::IdSource& ids = base::random_id_source());

}  // namespace kelvanto::vault
