/*
 * Keeps the live settings in memory behind a reader-writer lock and writes each change to disk. A
 * change is made and numbered under that lock, then a copy is saved under a separate mutex, so
 * slow disk work does not hold up readers. The numbers keep an older copy from overwriting a newer
 * one.
 */
#include "kelvanto/app/settings/settings_store.hpp"

#include <utility>

#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

Settings SettingsStore::snapshot() const {
  std::shared_lock lock(lock_);
  return settings_;
}

Settings SettingsStore::update(const std::function<void(Settings&)>& change) {
  Settings copy;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(lock_);
    // The callback runs under the exclusive lock and must not call back into the store.
    change(settings_);
    generation = ++generation_;
    copy = settings_;
  }
  if (auto failed = save(copy, generation); failed && save_failure_listener_) save_failure_listener_(*failed);
  return copy;
}

std::expected<Settings, std::string> SettingsStore::update_or_revert(
    const std::function<void(Settings&)>& change, const std::function<void(Settings&)>& revert) {
  Settings copy;
  std::uint64_t generation = 0;
  {
    std::unique_lock lock(lock_);
    change(settings_);
    generation = ++generation_;
    copy = settings_;
  }
  if (auto failed = save(copy, generation)) {
    std::unique_lock lock(lock_);
    // Undoes the change on the current settings and does not restore an old copy, so changes made
    // by others meanwhile survive.
    revert(settings_);
    ++generation_;
    return std::unexpected(std::move(*failed));
  }
  return copy;
}

std::optional<std::string> SettingsStore::save(const Settings& copy, std::uint64_t generation) {
  std::lock_guard lock(save_mutex_);
  // A newer copy has already been written (or tried): it holds this change too.
  if (generation <= written_generation_) return std::nullopt;
  written_generation_ = generation;
  auto saved = save_settings(path_, copy);
  if (saved) return std::nullopt;
  base::log::warn("kelvanto_lib::settings", "settings write failed at {}: {}", path_.string(),
                  saved.error().message());
  return saved.error().message();
}

}  // namespace kelvanto::app::settings
