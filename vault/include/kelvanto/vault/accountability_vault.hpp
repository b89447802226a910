#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/accountability.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_rows.hpp"

// The cross-meeting views over an open vault. Notes are read without their edit locks: a note
// being rewritten is seen before or after the rename, never half-written.
namespace kelvanto::vault {

class Vault;

// The index's note rows, newest first, read under the index mutex.
std::expected<std::vector<NoteRow>, VaultError> list_notes(Vault& vault);

// Every indexed note that can be read, in the index's order; unreadable or vanished notes are
// left out silently so one damaged note never hides the rest.
std::expected<std::vector<AccountabilityNote>, VaultError> accountability_snapshot(Vault& vault);

// Matches owners to the vault's contacts, listing them once.
std::expected<void, VaultError> resolve_owner_contacts(const Vault& vault,
                                                       std::span<AccountabilityItem> items);

// Owners of the open items, and the last meeting's summary from its header.
std::expected<void, VaultError> complete_prep_brief(Vault& vault, PrepBrief& brief);

// Snapshot, brief, completion.
std::expected<PrepBrief, VaultError> prep_brief(Vault& vault, std::span<const std::string> attendees,
                                                std::optional<std::string_view> topic, base::UtcInstant now);

}  // namespace kelvanto::vault
