#pragma once

// What every note command shares: the vault handle of the moment, and replies built from the
// vault library's results.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kelvanto/app/command_context.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::notes {

// The open vault as it is now: the slot's read lock is held only while the handle is copied, so
// a data-folder change meanwhile leaves the command on the vault it started with.
std::expected<std::shared_ptr<vault::Vault>, std::string> current_vault(const CommandContext& context);

// The note the "id" argument names, in the vault of the moment; no row when the index has none.
struct NoteById {
  std::shared_ptr<vault::Vault> vault;
  std::optional<vault::NoteRow> row;
};
std::expected<NoteById, std::string> note_by_id_arg(const CommandContext& context);

inline std::unexpected<std::string> failed(const vault::VaultError& error) {
  return std::unexpected(error.message());
}

// Compact JSON text made by the vault library, as a reply value.
CommandReply json_text_reply(const std::string& text);

}  // namespace kelvanto::app::notes
