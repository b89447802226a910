#include "note_access.hpp"

namespace kelvanto::app::notes {

std::expected<std::shared_ptr<vault::Vault>, std::string> current_vault(const CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  auto vault = (**state).current_vault.read();
  if (!vault) return std::unexpected(std::string(kStateNotReady));
  return vault;
}

CommandReply json_text_reply(const std::string& text) {
  return nlohmann::ordered_json::parse(text);
}

}  // namespace kelvanto::app::notes
