/*
 * Gets a command from its context to a vault handle and, by id, to an index row, with failures
 * handed back as text.
 */
#include "note_access.hpp"

#include "kelvanto/vault/transcript_save.hpp"

namespace kelvanto::app::notes {

std::expected<std::shared_ptr<vault::Vault>, std::string> current_vault(const CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto vault = (**state).current_vault.read();
  if (!vault) return std::unexpected(std::string(kStateNotReady));
  return vault;
}

std::expected<NoteById, std::string> note_by_id_arg(const CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto row = vault::note_row(**vault, *id);
  if (!row) return failed(row.error());
  // The handle travels with the row, so callers resolve its paths against the vault it came from.
  return NoteById{std::move(*vault), std::move(*row)};
}

CommandReply json_text_reply(const std::string& text) {
  // Malformed text makes parse throw.
  return nlohmann::ordered_json::parse(text);
}

}  // namespace kelvanto::app::notes
