/*
 * Works out which contact each same-name duplicate folds into, lets the vault delete the
 * duplicates, then points the speaker files at the survivors. The slug map has to be built from
 * the contact list before the deletion, because afterwards the duplicates can no longer be listed.
 * Speaker files are touched only when at least one contact was removed.
 */
#include "contact_folding.hpp"

#include <map>
#include <string>
#include <tuple>

#include "../participants/speaker_links.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::app::people {
namespace {

// Which contact each duplicate folds into: same trimmed name, the first created (then the
// smaller slug) survives.
std::map<std::string, std::string> duplicate_survivors(const std::vector<vault::Contact>& contacts) {
  const auto rank = [](const vault::Contact* c) { return std::tie(c->frontmatter.created_at, c->slug); };
  std::map<std::string, const vault::Contact*> first;
  for (const auto& contact : contacts) {
    auto& slot = first[std::string(base::unicode::trim(contact.frontmatter.name))];
    if (!slot || rank(&contact) < rank(slot)) slot = &contact;
  }
  std::map<std::string, std::string> survivors;
  for (const auto& contact : contacts) {
    const auto* survivor = first[std::string(base::unicode::trim(contact.frontmatter.name))];
    // A survivor gets no entry of its own, so the map holds just the duplicates' slugs.
    if (survivor->slug != contact.slug) survivors[contact.slug] = survivor->slug;
  }
  return survivors;
}

}  // namespace

std::expected<std::size_t, vault::VaultError> fold_duplicate_contacts(AppState& state, vault::Vault& vault) {
  participants::SpeakerRelinks relinks;
  if (auto contacts = vault::list_contacts(vault)) relinks.slugs = duplicate_survivors(*contacts);
  auto removed = vault::dedupe_contacts(vault, base::system_clock());
  if (!removed) return std::unexpected(removed.error());
  if (*removed > 0) participants::relink_speaker_files(state, vault, relinks);
  return *removed;
}

}  // namespace kelvanto::app::people
