/*
 * Gives the settings tests a host whose answers are plain public fields and whose side effects end
 * up in public containers. A test sets flags, counts or errors, runs a command on the host, then
 * reads what was recorded. Vault work goes to the built-in recorder unless a test supplies another
 * implementation, and a finished folder change comes back through replace_vault, which updates
 * handle, root and resolution together. The two file helpers at the end prepare and inspect the
 * temporary folders.
 */
#pragma once

// A settings host over a real settings store in a temporary folder; the shell and the vault's
// folder move and count are recorders, the vault itself is opened and scanned for real.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/app/settings/load_settings.hpp"
#include "kelvanto/app/settings/settings_host.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::settings::testing {

using base::TempDir;

struct MoveCall {
  std::filesystem::path from;
  std::filesystem::path to;
};

// Records each move, clean-up and open request, and fails on demand. A scripted error stays in
// force until the test resets it.
class FakeVaultOps final : public VaultFolderOps {
 public:
  ContentSummary count_vault_documents(const std::filesystem::path& root) override {
    // Matches the path as spelled: "vault" and "vault/." are different keys. A root without an
    // entry gives an empty summary and no error.
    auto it = counts.find(root);
    return it == counts.end() ? ContentSummary{} : it->second;
  }
  std::expected<void, std::string> move_vault_contents(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       MoveSummary& summary) override {
    // Recorded before the error check, so a failed move still shows up in the list.
    moves.push_back({from, to});
    if (move_error) return std::unexpected(*move_error);
    // Adds to the caller's summary and doesn't overwrite it, so one summary can be passed through
    // several folders: two calls at 3 give 6.
    summary.moved += moved_per_call;
    return {};
  }
  void remove_empty_dirs(const std::filesystem::path& folder) override { removed.push_back(folder); }
  std::expected<VaultHandle, std::string> open_vault(const std::filesystem::path& root,
                                                     const std::filesystem::path& index_root) override {
    opened.push_back({root, index_root});
    if (open_error) return std::unexpected(*open_error);
    // A real open, so the root and the index location must be usable folders even in tests that
    // fake the move.
    auto opened_vault = vault::Vault::open(root, index_root);
    if (!opened_vault) return std::unexpected(opened_vault.error().message());
    return *opened_vault;
  }
  std::expected<void, std::string> rescan(const VaultHandle& handle) override {
    // A scripted error skips the scan; otherwise the opened vault is really scanned and indexed.
    if (rescan_error) return std::unexpected(*rescan_error);
    auto scanned = vault::scan_and_index(*handle);
    if (!scanned) return std::unexpected(scanned.error().message());
    return {};
  }

  std::map<std::filesystem::path, ContentSummary> counts;
  std::uint64_t moved_per_call = 0;
  std::optional<std::string> move_error;
  std::optional<std::string> open_error;
  std::optional<std::string> rescan_error;
  std::vector<MoveCall> moves;
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> opened;
};

class FakeSettingsHost final : public SettingsHost {
 public:
  // The data folder is moved into its member first, and the store path and the default root are
  // then derived from that member. This relies on data_dir_ being declared before store_ and
  // vault_path_.
  explicit FakeSettingsHost(std::filesystem::path data_dir, Settings initial = default_settings())
      : data_dir_(std::move(data_dir)),
        store_(settings_path_in(data_dir_), std::move(initial)),
        vault_path_(default_vault_root(data_dir_)) {}

  SettingsStore& settings_store() override { return store_; }
  std::filesystem::path app_data_dir() override { return data_dir_; }
  const platform::ManagedPreferences& managed_preferences() override { return preferences; }
  base::Clock& clock() override { return fake_clock; }
  bool recording_active() override { return recording; }
  bool draft_active() override { return draft; }
  std::filesystem::path vault_path() override { return vault_path_; }
  VaultResolution vault_resolution() override { return resolution_; }
  // Called by the code under test once the new vault is open; current_vault stays empty until
  // then, so a test can use it to see whether the swap took place.
  void replace_vault(VaultHandle vault, std::filesystem::path root, VaultResolution resolution) override {
    current_vault = std::move(vault);
    vault_path_ = std::move(root);
    resolution_ = resolution;
  }
  VaultFolderOps& vault_ops() override { return real_vault_ops != nullptr ? *real_vault_ops : vault; }
  // The recorders below are called from every setter's thread.
  bool emit_to_all_windows(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Guards the containers while setters run on several threads. Tests read them without the
    // lock, so they should do so after the setters have returned.
    std::lock_guard lock(recorder_mutex_);
    events.emplace_back(std::string(event), payload);
    return true;
  }
  std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) override {
    std::lock_guard lock(recorder_mutex_);
    // The request is recorded even when it is about to fail, so a test can check both the attempt
    // and the error.
    policies.push_back(policy);
    if (activation_error) return std::unexpected(*activation_error);
    return {};
  }
  void show_or_rebuild_main_window() override {
    std::lock_guard lock(recorder_mutex_);
    ++main_window_shown;
  }
  void set_tray_recording(bool recording_flag) override {
    std::lock_guard lock(recorder_mutex_);
    tray_refreshes.push_back(recording_flag);
    // The snapshot is taken under the same lock as the entry above, so it always belongs to the
    // latest refresh.
    tray_labels_from = store_.snapshot();
  }

  // Sets up a starting state without opening anything: unlike replace_vault, it leaves the handle
  // as it was.
  void set_vault(std::filesystem::path root, VaultResolution resolution) {
    vault_path_ = std::move(root);
    resolution_ = resolution;
  }

  platform::FakeManagedPreferences preferences;
  // A fixed starting time, so results that depend on the clock are the same on each run.
  base::FakeClock fake_clock{base::UtcInstant{1'760'000'000, 500'000'000}};
  FakeVaultOps vault;
  VaultFolderOps* real_vault_ops = nullptr;  // used instead of the recorder when set
  bool recording = false;
  bool draft = false;
  VaultHandle current_vault;
  std::optional<std::string> activation_error;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<ActivationPolicy> policies;
  int main_window_shown = 0;
  std::vector<bool> tray_refreshes;
  std::optional<Settings> tray_labels_from;

 private:
  std::mutex recorder_mutex_;
  std::filesystem::path data_dir_;
  SettingsStore store_;
  std::filesystem::path vault_path_;
  VaultResolution resolution_ = VaultResolution::Default;
};

// Returns an empty string if the file can't be opened, so a missing file looks like an empty one;
// check for existence where that matters.
inline std::string read_file(const std::filesystem::path& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

// Creates the parent folders as needed and replaces an existing file. The bytes are written
// unchanged, so tests can compare the contents exactly.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

}  // namespace kelvanto::app::settings::testing
