/*
 * Connects the update functions to the application's command table and to its startup work. The
 * check command passes data from the signing keys to the service query, then to the metadata
 * rules, and only a description that passes them becomes a reply. The install command needs the
 * application state and hands it on. The sweep for leftover staging folders is set up separately,
 * and its failure is only logged.
 */
#include "kelvanto/app/update_channel/update_commands.hpp"

#include "install_update.hpp"
#include "kelvanto/app/command_context.hpp"
#include "kelvanto/app/startup_sweep.hpp"
#include "kelvanto/app/update_channel/update_rules.hpp"
#include "kelvanto/app/update_channel/update_service.hpp"
#include "kelvanto/app/update_channel/update_settings.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kSweepTarget = "kelvanto_lib::update";

// Downloads and installs nothing. An error from one of the three steps is passed on with its text
// unchanged.
CommandReply check_for_update(CommandContext&) {
  const auto keys = update_channel::update_signing_keys();
  if (!keys) return std::unexpected(keys.error());
  const auto description = update_channel::build_update_check(keys->current);
  if (!description) return std::unexpected(description.error());
  // No description is not an error: the reply is JSON null, which the caller must tell apart from
  // an object.
  if (!*description) return nlohmann::ordered_json(nullptr);
  const auto verified =
      update_channel::validate_update_metadata(**description, update_channel::update_host());
  if (!verified) return std::unexpected(verified.error());
  // Missing notes or dates stay in the reply as null, so its three keys are present each time.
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

// Stops at the first command the table refuses; one added before that stays in the table.
std::expected<void, std::string> add_update_commands(CommandTable& table) {
  if (auto added = table.add({"check_for_update", CommandMode::task, check_for_update}); !added) return added;
  return table.add({"install_update", CommandMode::task, install_update});
}

void start_update_staging_sweep(const shell::AppHandle& app) {
  // A count of zero is falsy, so nothing is logged when there was nothing to remove.
  auto started = start_startup_sweep(app, [](AppState&) {
    if (const std::size_t removed = update_channel::remove_leftover_update_staging())
      base::log::info(kSweepTarget, "removed {} staging folder(s) left by an interrupted update install",
                      removed);
  });
  if (!started)
    base::log::warn(kSweepTarget, "the update staging sweep could not start: {}", started.error());
}

}  // namespace kelvanto::app
