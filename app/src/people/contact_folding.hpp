#pragma once

#include <cstddef>
#include <expected>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::people {

// Folds contacts with the same trimmed name into the first created one (the duplicates' files
// are deleted) and points the participants that named a folded contact at its survivor.
// Returns how many contacts were folded away.
std::expected<std::size_t, vault::VaultError> fold_duplicate_contacts(AppState& state, vault::Vault& vault);

}  // namespace kelvanto::app::people
