/*
 * Matches the owners of action items to contacts by trimmed name and copies the contact's slug and
 * voice state onto the item. The overload that takes a folder loads the contacts and hands them to
 * the one that does the matching.
 */
#include "kelvanto/vault/accountability_owners.hpp"

#include <algorithm>
#include <unordered_map>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_folder.hpp"

namespace kelvanto::vault {

void resolve_owner_contacts(std::span<AccountabilityItem> items, std::span<const Contact> contacts) {
  // The first contact of each trimmed name, as a lookup by name would find it.
  std::unordered_map<std::string_view, const Contact*> by_name;
  // The keys are views into the contacts' own names, so contacts must stay unchanged while the map
  // is in use.
  for (const Contact& contact : contacts)
    by_name.try_emplace(base::unicode::trim(contact.frontmatter.name), &contact);
  for (AccountabilityItem& item : items) {
    if (!item.owner) continue;
    // Letter case matters here, unlike in same_participant. Items without a match keep the fields
    // they had.
    auto found = by_name.find(base::unicode::trim(*item.owner));
    if (found == by_name.end()) continue;
    item.owner_contact = found->second->slug;
    item.owner_voice_backed = found->second->frontmatter.voice_id.has_value();
  }
}

std::expected<void, VaultError> resolve_owner_contacts(const std::filesystem::path& root,
                                                       std::span<AccountabilityItem> items) {
  // Saves reading the contacts folder when no item could gain from it, and then a failure to read
  // it cannot surface either.
  const bool any_owner = std::any_of(items.begin(), items.end(),
                                     [](const AccountabilityItem& item) { return item.owner.has_value(); });
  if (!any_owner) return {};
  auto contacts = list_contacts(root);
  if (!contacts) return std::unexpected(std::move(contacts.error()));
  resolve_owner_contacts(items, *contacts);
  return {};
}

}  // namespace kelvanto::vault
