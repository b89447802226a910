// The data-folder commands: plan, apply (with or without moving) and set.
#include <array>

#include "kelvanto/app/command_args.hpp"
#include "kelvanto/app/settings/data_folder.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "settings_commands.hpp"

namespace kelvanto::app::settings {

using Json = nlohmann::ordered_json;

namespace {

// These texts are what the caller must send; "keep_separate" is compared again by text in
// apply_transcript_folder_change, so the two must change together.
constexpr std::array<std::string_view, 2> kMigrateNames = {"move", "keep_separate"};

std::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  auto text = base::json::path_to_string(path);
  if (!text) return std::unexpected(text.error().message);
  return *text;
}

}  // namespace

// The inner call of the same name passes a host reference and picks the planning overload, not
// this function. A planning error is returned unchanged.
CommandReply plan_transcript_folder_change(SettingsHost* host, const Args& call) {
  auto path = CommandArgs("plan_transcript_folder_change", call).optional_string("path");
  if (!path) return std::unexpected(path.error());
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  auto plan = plan_transcript_folder_change(*host, *path);
  if (!plan) return std::unexpected(plan.error());
  // Both roots are converted before the reply is built, so a path without a text form gives an
  // error and not half a reply.
  auto current = path_text(plan->current_root);
  if (!current) return std::unexpected(current.error());
  auto target = path_text(plan->target_root);
  if (!target) return std::unexpected(target.error());
  Json reply = Json::object();
  reply["current_root"] = *current;
  reply["target_root"] = *target;
  reply["same_folder"] = plan->same_folder;
  reply["current_content"] = content_json(plan->current_content);
  reply["target_content"] = content_json(plan->target_content);
  return reply;
}

// Errors come in a fixed order: path, then migrate, then a host that is not ready. The folder is
// touched only when all three are in order.
CommandReply apply_transcript_folder_change(SettingsHost* host, const Args& call) {
  constexpr std::string_view kCommand = "apply_transcript_folder_change";
  const CommandArgs decoded(kCommand, call);
  auto path = decoded.optional_string("path");
  if (!path) return std::unexpected(path.error());
  auto migrate = decoded.required_enum("migrate", kMigrateNames);
  if (!migrate) return std::unexpected(migrate.error());
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  // "move" gives false here and lets the contents be moved; "keep_separate" gives true and leaves
  // them in the old folder.
  auto outcome = change_data_folder(*host, *path, *migrate == "keep_separate");
  if (!outcome) return std::unexpected(outcome.error());
  // The folder change is complete at this point, so an error from here on concerns only the reply
  // and undoes nothing.
  auto settings = settings_reply(outcome->settings);
  if (!settings) return settings;
  auto storage = storage_json(outcome->storage);
  if (!storage) return std::unexpected(storage.error());
  Json reply = Json::object();
  reply["settings"] = std::move(*settings);
  reply["storage"] = std::move(*storage);
  // Null means that no move ran, either because of "keep_separate" or because both roots are the
  // same folder. A move that ran gives its counts, even if they are zero.
  reply["migrated"] = outcome->migrated ? move_json(*outcome->migrated) : Json(nullptr);
  reply["now_showing"] = content_json(outcome->now_showing);
  return reply;
}

CommandReply set_transcript_folder(SettingsHost* host, const Args& call) {
  auto path = CommandArgs("set_transcript_folder", call).optional_string("path");
  if (!path) return std::unexpected(path.error());
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  // The fixed true means that this command does not move existing contents; it only switches to
  // the other folder.
  auto outcome = change_data_folder(*host, *path, true);
  if (!outcome) return std::unexpected(outcome.error());
  auto settings = settings_reply(outcome->settings);
  if (!settings) return settings;
  auto root = path_text(outcome->storage.effective_vault_root);
  if (!root) return std::unexpected(root.error());
  Json reply = Json::object();
  reply["settings"] = std::move(*settings);
  reply["effective_vault_root"] = *root;
  // Constant, because change_data_folder has already replaced the vault in the running host.
  reply["restart_required"] = false;
  return reply;
}

}  // namespace kelvanto::app::settings
