#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings {

// The one shared holder of the settings record. Callers work on copies; every change goes
// through `update`, which saves the changed copy after releasing the lock.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, Settings settings);

  const std::filesystem::path& path() const { return path_; }

  Settings snapshot() const;

  // Applies `change` under the write lock, then saves a copy of the result. A failed save is
  // logged as a warning, told to the save-failure listener, and the change stays in memory
  // (until the next save that succeeds, or the end of the run). Returns the copy.
  Settings update(const std::function<void(Settings&)>& change);

  // Called with the save's error message after each failed save of `update`; set once, before
  // the store is shared.
  using SaveFailureListener = std::function<void(const std::string& message)>;
  void on_save_failure(SaveFailureListener listener) { save_failure_listener_ = std::move(listener); }

  // As `update`, but a failed save is also reported: `revert` undoes the change in memory under
  // the write lock, and the error is the save's message.
  std::expected<Settings, std::string> update_or_revert(const std::function<void(Settings&)>& change,
                                                        const std::function<void(Settings&)>& revert);

 private:
  // The save's error message, when it failed.
  std::optional<std::string> save(const Settings& copy, std::uint64_t generation);

  const std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  Settings settings_;
  std::uint64_t generation_ = 0;  // guarded by lock_

  // Saves run one at a time, and a copy older than one already written is dropped, so the
  // shared temporary file is never written twice at once and the file never goes back in time.
  std::mutex save_mutex_;
  std::uint64_t written_generation_ = 0;  // guarded by save_mutex_

  SaveFailureListener save_failure_listener_;
};

}  // namespace kelvanto::app::settings
