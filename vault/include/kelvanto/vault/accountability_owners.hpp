#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "kelvanto/vault/accountability.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/error.hpp"

namespace kelvanto::vault {

// Sets `owner_contact` and `owner_voice_backed` of every item whose owner names a contact
// (trimmed names, byte for byte, first in listing order).
void resolve_owner_contacts(std::span<AccountabilityItem> items, std::span<const Contact> contacts);

// The same against the vault's contacts, listed once for the whole request and only when some
// item has an owner. A failure to list is returned.
std::expected<void, VaultError> resolve_owner_contacts(const std::filesystem::path& root,
                                                       std::span<AccountabilityItem> items);

}  // namespace kelvanto::vault
