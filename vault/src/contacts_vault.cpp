/*
 * Gives callers that hold a `Vault` the contact operations that work on a folder path: the contact
 * functions pass `vault.root()` to the overload of the same name and return its result unchanged.
 * Clearing calendar data differs, as it needs the index for the note ids and the vault itself for
 * the edits.
 */
#include "kelvanto/vault/contacts_vault.hpp"

#include "kelvanto/vault/contacts_calendar_sweep.hpp"
#include "kelvanto/vault/contacts_folder.hpp"
#include "kelvanto/vault/note_reads.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {

std::expected<std::vector<Contact>, VaultError> list_contacts(const Vault& vault) {
  return list_contacts(vault.root());
}

std::expected<std::optional<Contact>, VaultError> read_contact(const Vault& vault, std::string_view slug) {
  return read_contact(vault.root(), slug);
}

std::expected<std::optional<Contact>, VaultError> find_contact_by_name(const Vault& vault,
                                                                       std::string_view name) {
  return find_contact_by_name(vault.root(), name);
}

bool contact_exists(const Vault& vault, std::string_view slug) {
  return contact_exists(vault.root(), slug);
}

std::expected<void, VaultError> delete_contact(const Vault& vault, std::string_view slug) {
  return delete_contact(vault.root(), slug);
}

std::expected<std::size_t, VaultError> dedupe_contacts(const Vault& vault, base::Clock& clock) {
  return dedupe_contacts(vault.root(), clock);
}

std::expected<std::size_t, VaultError> clear_calendar_everywhere(Vault& vault) {
  // The lock from `lock_index()` is a temporary that ends with this statement, so this function
  // does not hold the index while the callback edits notes.
  auto ids = vault.lock_index()->list_note_ids();
  if (!ids) return std::unexpected(std::move(ids.error()));
  return clear_calendar_everywhere(
      *ids, [&](std::string_view id) { return set_note_calendar(vault, id, std::nullopt, std::nullopt); });
}

}  // namespace kelvanto::vault
