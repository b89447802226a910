#include "kelvanto/app/update_channel/update_commands.hpp"

#include "install_update.hpp"
#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/update_channel/update_rules.hpp"
#include "kelvanto/app/update_channel/update_service.hpp"
#include "kelvanto/app/update_channel/update_settings.hpp"

namespace kelvanto::app {
namespace {

CommandReply check_for_update(CommandContext&) {
  const auto keys = update_channel::update_signing_keys();
  if (!keys) return std::unexpected(keys.error());
  const auto description = update_channel::build_update_check(keys->current);
  if (!description) return std::unexpected(description.error());
  if (!*description) return nlohmann::ordered_json(nullptr);
  const auto verified =
      update_channel::validate_update_metadata(**description, update_channel::update_host());
  if (!verified) return std::unexpected(verified.error());
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  return nlohmann::ordered_json{{"version", verified->version},
                                {"notes", optional_text(verified->notes)},
                                {"published_at", optional_text(verified->published_at)}};
}

CommandReply install_update(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return update_channel::install_update(**state);
}

}  // namespace

std::expected<void, std::string> add_update_commands(CommandTable& table) {
  if (auto added = table.add({"check_for_update", CommandMode::task, check_for_update}); !added) return added;
  return table.add({"install_update", CommandMode::task, install_update});
}

}  // namespace kelvanto::app
