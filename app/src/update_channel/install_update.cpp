#include "install_update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "kelvanto/app/update_channel/bundle_files.hpp"
#include "kelvanto/app/update_channel/update_archive.hpp"
#include "kelvanto/app/update_channel/update_rules.hpp"
#include "kelvanto/app/update_channel/update_service.hpp"
#include "kelvanto/app/update_channel/update_settings.hpp"

namespace kelvanto::app::update_channel {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> install_in_progress{false};

// The running program as the system names it, read once at start-up: after a swap the link
// follows the moved file, which is no longer the installed path.
struct ExecutablePath {
  std::optional<fs::path> path;
  std::error_code error;
};
ExecutablePath read_executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return {std::nullopt, error};
  return {std::move(path), {}};
}
const ExecutablePath kExecutable = read_executable_path();

// Clears the flag on every way out, the task being dropped included.
struct FlagGuard {
  ~FlagGuard() { install_in_progress.store(false); }
};

// Removes the staging folder on every way out, except when it holds the only whole old bundle;
// until then it is locked against other processes' clean-up.
struct StagingGuard {
  std::optional<fs::path> folder;
  platform::UniqueFd lock;
  bool keep = false;
  ~StagingGuard() {
    if (folder && !keep) remove_tree(*folder);
  }
};

bool recording_active(AppState& state) {
  std::lock_guard lock(state.recorder_slot->mutex);
  return state.recorder_slot->value.status().has_value();
}

std::unexpected<std::string> changed() {
  return std::unexpected(std::string("The update changed while its signature was checked."));
}

// The download under the current key, and after a signature failure once more under the next one.
std::expected<std::string, std::string> fetch_release(const SigningKeys& keys, const UpdateDescription& first,
                                                      const VerifiedUpdate& first_result,
                                                      std::string_view host) {
  auto archive = download_and_verify(first);
  if (archive) return std::move(*archive);
  if (!archive.error().signature)
    return std::unexpected(fmt::format("The signed update check failed: {}", archive.error().text));

  auto second = build_update_check(keys.next);
  if (!second) return std::unexpected(second.error());
  if (!*second) return changed();
  auto second_result = validate_update_metadata(**second, host);
  if (!second_result) return std::unexpected(second_result.error());
  if (*second_result != first_result || !same_update(first, **second)) return changed();
  auto retried = download_and_verify(**second);
  if (!retried)
    return std::unexpected(fmt::format("The signed update check failed: {}", retried.error().text));
  return std::move(*retried);
}

bool has_app_extension(const fs::path& bundle) {
  const std::string name = bundle.filename().string();
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app" && name != "..";
}

// The installed bundle the running program belongs to, or why there is none.
std::expected<fs::path, std::string> installed_bundle() {
  if (!kExecutable.path)
    return std::unexpected(
        fmt::format("Cannot locate the installed application: {}", kExecutable.error.message()));
  const fs::path bundle = kExecutable.path->parent_path().parent_path().parent_path();
  // The root and four names: the install folder, the bundle, its two inner folders, the program.
  if (std::distance(kExecutable.path->begin(), kExecutable.path->end()) < 5 || !has_app_extension(bundle))
    return std::unexpected(std::string("Updates require Kelvanto to run from an installed .app bundle."));
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle)
    return std::unexpected(std::string("Cannot locate the application install directory."));
  return bundle;
}

}  // namespace

std::size_t remove_leftover_update_staging() {
  bool idle = false;
  // A running install cleans up before it stages.
  if (!install_in_progress.compare_exchange_strong(idle, true)) return 0;
  FlagGuard flag;
  const auto bundle = installed_bundle();
  return bundle ? remove_staging_folders(bundle->parent_path()) : 0;
}

std::expected<nlohmann::ordered_json, std::string> install_update(AppState& state) {
  bool idle = false;
  if (!install_in_progress.compare_exchange_strong(idle, true))
    return std::unexpected(std::string("An update installation is already in progress."));
  FlagGuard flag;
  if (recording_active(state))
    return std::unexpected(std::string("Stop the current recording before installing an update."));

  const auto keys = update_signing_keys();
  if (!keys) return std::unexpected(keys.error());
  const std::string host = update_host();
  auto first = build_update_check(keys->current);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(std::string("No newer update is available."));
  const auto verified = validate_update_metadata(**first, host);
  if (!verified) return std::unexpected(verified.error());
  auto archive = fetch_release(*keys, **first, *verified, host);
  if (!archive) return std::unexpected(archive.error());

  const auto found = installed_bundle();
  if (!found) return std::unexpected(found.error());
  const fs::path& bundle = *found;
  const fs::path install_folder = bundle.parent_path();

  // What an install that was killed left beside the bundle.
  remove_staging_folders(install_folder);
  StagingGuard staging;
  auto folder = create_staging_folder(install_folder);
  if (!folder) return std::unexpected(folder.error());
  staging.folder = *folder;
  staging.lock = lock_staging_folder(*folder);
  const fs::path staged = *folder / "Kelvanto.app";

  if (auto unpacked = unpack_update_archive(*archive, *folder); !unpacked)
    return std::unexpected(unpacked.error());
  archive->clear();
  archive->shrink_to_fit();
  if (auto version = verify_staged_bundle_version(staged, verified->version); !version)
    return std::unexpected(version.error());
  if (auto flushed = flush_staged_tree(staged); !flushed) return std::unexpected(flushed.error());
  if (auto durable = make_update_durable(install_folder); !durable) return std::unexpected(durable.error());
  if (auto swapped = swap_app_bundle(staged, bundle); !swapped) return std::unexpected(swapped.error());
  if (auto durable = make_update_durable(install_folder); !durable) return std::unexpected(durable.error());

  const UpdateFaults faults = update_faults();
  auto installed =
      faults.post_install_check
          ? std::expected<void, std::string>(
                std::unexpect, "The installed update version does not match the verified update.")
          : verify_staged_bundle_version(bundle, verified->version);
  if (installed) return nlohmann::ordered_json{{"version", verified->version}};

  auto swapped_back = faults.swap_back
                          ? std::expected<void, std::string>(
                                std::unexpect, fmt::format("The update could not replace the app "
                                                           "atomically: {}",
                                                           std::strerror(EIO)))
                          : swap_app_bundle(staged, bundle);
  if (!swapped_back) {
    // The staging folder now holds the only whole previous bundle: it stays for recovery.
    staging.keep = true;
    return std::unexpected(
        fmt::format("Post-install verification failed ({}); atomic rollback also failed: {}",
                    installed.error(), swapped_back.error()));
  }
  if (auto durable = make_update_durable(install_folder); !durable) return std::unexpected(durable.error());
  return std::unexpected(
      fmt::format("Post-install verification failed; the previous app was restored: {}", installed.error()));
}

}  // namespace kelvanto::app::update_channel
