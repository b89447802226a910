#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/error.hpp"

// The people directory of an open vault, and the vault-wide calendar sweep beside it. Contact
// files are not covered by the notes' edit locks.
namespace kelvanto::vault {

class Vault;

std::expected<std::vector<Contact>, VaultError> list_contacts(const Vault& vault);
std::expected<std::optional<Contact>, VaultError> read_contact(const Vault& vault, std::string_view slug);
std::expected<std::optional<Contact>, VaultError> find_contact_by_name(const Vault& vault,
                                                                       std::string_view name);
bool contact_exists(const Vault& vault, std::string_view slug);
std::expected<void, VaultError> delete_contact(const Vault& vault, std::string_view slug);
std::expected<std::size_t, VaultError> dedupe_contacts(const Vault& vault, base::Clock& clock);

// Removes the `calendar` key from every indexed note, each under its edit lock; returns how many
// notes changed.
std::expected<std::size_t, VaultError> clear_calendar_everywhere(Vault& vault);

}  // namespace kelvanto::vault
