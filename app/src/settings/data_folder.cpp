/*
 * Plans and carries out a change of the data folder, and builds the JSON parts that describe the
 * result. Planning and changing share the same checks and path resolution, so a plan names the
 * root that a change would use. A change saves the setting, moves the old contents if asked, opens
 * and rescans the new vault, and only then hands it to the host. Counts, the window event and the
 * storage details follow that swap, so they describe the new folder.
 */
#include "kelvanto/app/settings/data_folder.hpp"

#include <utility>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::settings {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kCommandsTarget = "kelvanto_lib::commands";

std::expected<std::string, std::string> path_text(const fs::path& path) {
  auto text = base::json::path_to_string(path);
  if (!text) return std::unexpected(text.error().message);
  return *text;
}

// The error code overload does not throw for a folder that cannot be examined; such a path simply
// counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Moves "meetings" and then "contacts" of the old root into the new one.
std::expected<MoveSummary, std::string> move_contents(VaultFolderOps& ops, const fs::path& from_root,
                                                      const fs::path& to_root) {
  // One summary is passed through both rounds, so its counts cover meetings and contacts together.
  // If a round fails, only the error is returned and the counts are dropped.
  MoveSummary summary;
  for (const char* name : {"meetings", "contacts"}) {
    const fs::path from = from_root / name;
    const fs::path to = to_root / name;
    // A root without one of the two folders is normal and is passed over.
    if (!is_folder(from)) continue;
    if (auto moved = ops.move_vault_contents(from, to, summary); !moved) {
      return std::unexpected("could not move existing data: " + moved.error());
    }
    ops.remove_empty_dirs(from);
  }
  return summary;
}

}  // namespace

StorageInfo storage_info(SettingsHost& host) {
  StorageInfo storage;
  storage.effective_vault_root = host.vault_path();
  storage.default_vault_root = default_vault_root(host.app_data_dir());
  storage.resolution = host.vault_resolution();
  return storage;
}

// A path that cannot be written as text fails the whole object, so both are converted before any
// key is set.
std::expected<Json, std::string> storage_json(const StorageInfo& storage) {
  auto effective = path_text(storage.effective_vault_root);
  if (!effective) return std::unexpected(effective.error());
  auto fallback = path_text(storage.default_vault_root);
  if (!fallback) return std::unexpected(fallback.error());
  Json json = Json::object();
  json["effective_vault_root"] = *effective;
  json["default_vault_root"] = *fallback;
  json["vault_root_resolution"] = resolution_reply_text(storage.resolution);
  return json;
}

Json content_json(const ContentSummary& content) {
  Json json = Json::object();
  json["meetings"] = content.meetings;
  json["contacts"] = content.contacts;
  return json;
}

Json move_json(const MoveSummary& summary) {
  Json json = Json::object();
  json["moved"] = summary.moved;
  json["renamed_on_collision"] = summary.renamed_on_collision;
  return json;
}

// The result has two layers: an error means the request is refused, and an empty optional means no
// folder was chosen. A missing path, "" and "   " all give the empty optional, while " /data/notes
// " gives "/data/notes".
std::expected<std::optional<std::string>, std::string> read_requested_folder(
    const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>{};
  const std::string_view trimmed = base::unicode::trim(*path);
  if (trimmed.empty()) return std::optional<std::string>{};
  // A relative folder would mean something else for every working directory the program starts in.
  if (!fs::path(trimmed).is_absolute()) return std::unexpected(std::string(kRelativeFolder));
  // Probed before anything is saved, so an unusable folder does not reach the settings.
  const FolderCheck check = probe_folder_writable(fs::path(trimmed));
  if (!check.usable()) return std::unexpected(describe_folder_problem(check));
  return std::optional<std::string>{std::string(trimmed)};
}

// Neither the settings nor the vault is changed: the requested folder is put only into a copy of
// the settings, which is then resolved as a real change would be.
std::expected<FolderChangePlan, std::string> plan_transcript_folder_change(
    SettingsHost& host, const std::optional<std::string>& path) {
  if (host.draft_active()) return std::unexpected(std::string(kStopRecordingFirst));
  auto requested = read_requested_folder(path);
  if (!requested) return std::unexpected(requested.error());

  Settings copy = host.settings_store().snapshot();
  // Cleared first, so that a request without a folder resolves as if none had been set.
  copy.transcript_folder.reset();
  if (*requested) copy.transcript_folder = fs::path(**requested);

  FolderChangePlan plan;
  plan.target_root = resolve_vault_path(copy, host.app_data_dir()).root;
  plan.current_root = host.vault_path();
  plan.same_folder = is_same_folder(plan.current_root, plan.target_root);
  plan.current_content = host.vault_ops().count_vault_documents(plan.current_root);
  plan.target_content = host.vault_ops().count_vault_documents(plan.target_root);
  return plan;
}

// The checks come first, and a failure there leaves everything as it was. After them the setting
// is saved before the move and the opening are tried; if either fails, the error is returned and
// the host keeps its current vault.
std::expected<FolderChangeOutcome, std::string> change_data_folder(SettingsHost& host,
                                                                   const std::optional<std::string>& path,
                                                                   bool keep_separate) {
  if (host.draft_active()) return std::unexpected(std::string(kStopRecordingFirst));
  auto requested = read_requested_folder(path);
  if (!requested) return std::unexpected(requested.error());

  // Taken before the setting changes, because the move needs the old root as its source.
  const fs::path current_root = host.vault_path();
  FolderChangeOutcome outcome;
  outcome.settings = host.settings_store().update([&](Settings& settings) {
    settings.transcript_folder.reset();
    if (*requested) settings.transcript_folder = fs::path(**requested);
  });

  // Resolved from the settings that update returned, so the target is right also when the request
  // was for no folder.
  const ResolvedVault target = resolve_vault_path(outcome.settings, host.app_data_dir());
  VaultFolderOps& ops = host.vault_ops();
  // Without the same-folder test the contents would be moved onto themselves. When no move runs,
  // migrated stays empty, which differs from a move that found nothing.
  if (!keep_separate && !is_same_folder(current_root, target.root)) {
    auto moved = move_contents(ops, current_root, target.root);
    if (!moved) return std::unexpected(moved.error());
    outcome.migrated = *moved;
  }

  // Opened after the move, so that the rescan finds the moved documents as well.
  auto vault = ops.open_vault(target.root, host.app_data_dir());
  if (!vault) return std::unexpected("open vault: " + vault.error());
  // A failed rescan is only logged: the vault is open by now and is still put to use.
  if (auto rescanned = ops.rescan(*vault); !rescanned) {
    base::log::warn(kCommandsTarget, "rescan after folder change failed: {}", rescanned.error());
  }
  // The vault is handed over here and must not be used afterwards through this variable.
  host.replace_vault(std::move(*vault), target.root, target.resolution);

  outcome.now_showing = ops.count_vault_documents(target.root);
  host.emit_to_all_windows("vault:changed", content_json(outcome.now_showing));
  base::log::info(kCommandsTarget, "data folder changed to {} (resolution {}); reloaded live",
                  target.root.string(), resolution_name(target.resolution));
  // Must follow replace_vault, because storage_info asks the host for its current root.
  outcome.storage = storage_info(host);
  return outcome;
}

}  // namespace kelvanto::app::settings
