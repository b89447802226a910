#pragma once

// Keeping contacts in step with gallery voices. Every change re-reads the file under the
// contact's lock, so a concurrent writer's change is never lost.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::people {

// The slug a new contact of this name gets: the name's slug, or it with "-2", "-3", … when that
// file exists.
std::string unique_contact_slug(const vault::Vault& vault, std::string_view name);

// Makes sure some contact names the voice: links a same-name contact that has no voice, or
// creates one; a same-name contact linked elsewhere is left alone.
std::expected<void, std::string> ensure_contact_for_voice(AppState& state, const vault::Vault& vault,
                                                          std::int64_t voice_id, std::string_view name);

// Rewrites the contact that names `voice_id` after `change` edited its header (and stamps
// `updated_at`); the slug of the rewritten contact, or none when no contact names the voice.
using HeaderChange = std::function<void(vault::ContactFrontmatter&)>;
std::expected<std::optional<std::string>, vault::VaultError> edit_voice_contact(AppState& state,
                                                                                const vault::Vault& vault,
                                                                                std::int64_t voice_id,
                                                                                const HeaderChange& change);

// The same for a contact known by slug; false when the file is gone.
std::expected<bool, vault::VaultError> edit_contact(AppState& state, const vault::Vault& vault,
                                                    std::string_view slug, const HeaderChange& change);

}  // namespace kelvanto::app::people
