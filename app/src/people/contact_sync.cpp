/*
 * Links contact files to gallery voices and edits their headers. edit_contact is the shared path:
 * it takes the contact's lock, reads the file, lets a callback change the header and writes it
 * back with the old body. The voice-based functions first look the contact up without that lock,
 * so their callbacks test the link again on the freshly read header. A new contact is written
 * under the naming lock and then its own lock, taken in that order.
 */
#include "contact_sync.hpp"

#include <fmt/format.h>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/contact_lookup.hpp"
#include "kelvanto/vault/contacts_vault.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "people_access.hpp"

namespace kelvanto::app::people {

// Nothing is reserved: the slug is free only at the moment of the test, so a caller that goes on
// to create the file must hold the naming lock across both. With ann and ann-2 taken, a base of
// ann gives ann-3.
std::string unique_contact_slug(const vault::Vault& vault, std::string_view name) {
  const std::string base = vault::slugify(name);
  if (!vault::contact_exists(vault, base)) return base;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!vault::contact_exists(vault, candidate)) return candidate;
  }
}

std::expected<bool, vault::VaultError> edit_contact(AppState& state, const vault::Vault& vault,
                                                    std::string_view slug, const HeaderChange& change) {
  const auto lock = lock_contact(state, slug);
  auto stored = vault::read_contact(vault, slug);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  vault::ContactFrontmatter header = (*stored)->frontmatter;
  change(header);
  // Stamped after the callback, so a time set by the callback is overwritten.
  header.updated_at = now_utc();
  auto written = vault::write_contact_file(vault.root(), slug, header, (*stored)->body);
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<std::optional<std::string>, vault::VaultError> edit_voice_contact(AppState& state,
                                                                                const vault::Vault& vault,
                                                                                std::int64_t voice_id,
                                                                                const HeaderChange& change) {
  auto found = vault::find_contact_by_voice(vault, voice_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  const std::string slug = (*found)->slug;
  bool still_linked = true;
  auto edited = edit_contact(state, vault, slug, [&](vault::ContactFrontmatter& header) {
    // Another writer may have relinked the file between the lookup and the lock.
    still_linked = header.voice_id == voice_id;
    if (still_linked) change(header);
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // None also covers a file that was deleted, or linked to another voice, after the lookup.
  if (!*edited || !still_linked) return std::nullopt;
  return slug;
}

std::expected<void, std::string> ensure_contact_for_voice(AppState& state, const vault::Vault& vault,
                                                          std::int64_t voice_id, std::string_view name) {
  auto linked = vault::find_contact_by_voice(vault, voice_id);
  if (!linked) return std::unexpected(linked.error().message());
  if (*linked) return {};
  auto named = vault::find_contact_by_name(vault, name);
  if (!named) return std::unexpected(named.error().message());
  if (!*named) {
    // The naming lock keeps two creators from settling on one slug.
    const std::lock_guard naming(state.contact_locks.naming_mutex());
    const std::string slug = unique_contact_slug(vault, name);
    const auto lock = lock_contact(state, slug);
    vault::ContactFrontmatter header;
    header.name = std::string(name);
    header.voice_id = voice_id;
    header.created_at = header.updated_at = now_utc();
    auto written = vault::write_contact_file(vault.root(), slug, header, "");
    if (!written) return std::unexpected(written.error().message());
    return {};
  }
  if ((*named)->frontmatter.voice_id) return {};
  auto edited = edit_contact(state, vault, (*named)->slug, [&](vault::ContactFrontmatter& header) {
    // Tested again under the lock, since another writer may have linked a voice after the lookup;
    // the one it set is kept.
    if (!header.voice_id) header.voice_id = voice_id;
  });
  if (!edited) return std::unexpected(edited.error().message());
  return {};
}

}  // namespace kelvanto::app::people
