/*
 * Loads the settings at startup, brings older ones up to date and puts them in a store. A missing,
 * unreadable or malformed file gives the defaults, so loading always yields usable settings. The
 * migrations then run on whatever was loaded, and the result is written back only if one of them
 * reports a change. One-time steps are guarded by flags inside the settings, while the check on
 * semantic search runs without one.
 */
#include "kelvanto/app/settings/load_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::settings {

namespace {

constexpr std::string_view kTarget = "kelvanto_lib::settings";

// The flag is set even when the value was high enough, so a low value chosen later is not raised
// again.
void raise_low_threshold(Settings& settings) {
  // A NaN is not below the raised value and stays as it is.
  if (settings.diarize_cluster_threshold < kRaisedClusterThreshold) {
    base::log::info(kTarget,
                    "settings migration (KVT-322): raising diarize_cluster_threshold {} -> 0.7 "
                    "(pre-Phase-E value over-splits speakers)",
                    base::json::format_f32(settings.diarize_cluster_threshold));
    settings.diarize_cluster_threshold = kRaisedClusterThreshold;
  }
  settings.cluster_threshold_reset_v1 = true;
}

// Has to run after raise_low_threshold: settings with neither flag and a low value are first
// raised and then lowered here in the same start. The exact comparison leaves every value other
// than the raised one alone.
void lower_collapsing_threshold(Settings& settings) {
  if (settings.diarize_cluster_threshold == kRaisedClusterThreshold) {
    base::log::info(kTarget,
                    "settings migration (KVT-243): lowering diarize_cluster_threshold {} -> {} "
                    "(0.7 collapses genuinely-distinct speakers; see KVT-243)",
                    base::json::format_f32(kRaisedClusterThreshold),
                    base::json::format_f32(kLoweredClusterThreshold));
    settings.diarize_cluster_threshold = kLoweredClusterThreshold;
  }
  settings.cluster_threshold_reset_v2 = true;
}

void drop_stale_model_pin(Settings& settings) {
  auto& configs = settings.transcription.configs;
  if (auto entry = configs.find("local-whisper"); entry != configs.end()) {
    auto& options = entry->second;
    if (auto model = options.find("model"); model != options.end() && model->second == kStaleWhisperModel) {
      // Logged before the erase, which makes the model iterator invalid.
      base::log::info(kTarget,
                      "settings migration (KVT-334): dropping stale pinned whisper model '{}' so the "
                      "selection falls back to the current default",
                      model->second);
      options.erase(model);
      // A config left without options is removed too. This ends the life of entry and options, so
      // neither may be used after it.
      if (options.empty()) remove_local_whisper_config(configs);
    }
  }
  settings.model_default_migrated_v1 = true;
}

void reset_semantic_search_optin(Settings& settings) {
  if (settings.semantic_search_enabled) {
    base::log::info(kTarget,
                    "settings migration (KVT-370): forcing semantic_search_enabled off for the opt-in GA "
                    "flip (the opt-in card is now the only path to enable it)");
    settings.semantic_search_enabled = false;
  }
  settings.semantic_search_optin_reset_v1 = true;
}

// Sets no flag, so it can act at any start where the acknowledgement does not cover the active
// model. The result tells whether the settings changed and need saving.
bool check_semantic_search_coverage(Settings& settings) {
  if (!settings.semantic_search_enabled || semantic_search_optin_covers_active_model(settings)) return false;
  base::log::info(kTarget,
                  "settings migration (KVT-2449): disabling semantic search because its saved "
                  "acknowledgement does not cover the active embedding model");
  settings.semantic_search_enabled = false;
  return true;
}

enum class ReadOutcome { read, missing, failed };

// Fills text only for read and error only for failed; for missing both stay as they were.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& text, base::IoError& error) {
  const auto opened = base::open_regular_file(path);
  if (!opened) {
    // An absent file is kept apart from other failures, so that a start without saved settings
    // gives no warning.
    if (opened.error().code.value() == ENOENT) return ReadOutcome::missing;
    error = opened.error();
    return ReadOutcome::failed;
  }
  const int fd = *opened;
  auto bytes = base::read_to_end(fd);
  ::close(fd);
  // The descriptor is closed before this test, so both outcomes release it.
  if (!bytes) {
    error = bytes.error();
    return ReadOutcome::failed;
  }
  text = std::move(*bytes);
  return ReadOutcome::read;
}

}  // namespace

// Erasing by key does nothing if the entry is absent.
void remove_local_whisper_config(ProviderConfigs& configs) {
  configs.erase("local-whisper");
}

// Returns true if the settings must be saved. Setting a flag counts as a change even when no value
// moved, because an unsaved flag would make the step run again.
bool migrate_settings(Settings& settings) {
  bool changed = false;
  if (!settings.cluster_threshold_reset_v1) {
    raise_low_threshold(settings);
    changed = true;
  }
  if (!settings.cluster_threshold_reset_v2) {
    lower_collapsing_threshold(settings);
    changed = true;
  }
  if (!settings.model_default_migrated_v1) {
    drop_stale_model_pin(settings);
    changed = true;
  }
  if (!settings.semantic_search_optin_reset_v1) {
    reset_semantic_search_optin(settings);
    // The coverage check can be left out here: semantic search is off after the reset, so the
    // check would find nothing to do.
    return true;
  }
  // The check must stand on the left. With changed first, a true value would end the expression
  // early and the check would not run.
  return check_semantic_search_coverage(settings) || changed;
}

Settings load_settings_at_startup(const std::filesystem::path& settings_path) {
  Settings settings = default_settings();
  std::string text;
  base::IoError read_error;
  switch (read_whole_file(settings_path, text, read_error)) {
    case ReadOutcome::missing:
      break;
    case ReadOutcome::failed:
      base::log::warn(kTarget, "settings.json read failed at {}: {}; using defaults", settings_path.string(),
                      read_error.message());
      break;
    case ReadOutcome::read:
      // The parsed settings replace the defaults as a whole; after a parse error nothing from the
      // file is used.
      if (auto parsed = Settings::deserialize(text)) {
        settings = std::move(*parsed);
      } else {
        base::log::warn(kTarget, "settings.json at {} was malformed ({}); resetting to defaults",
                        settings_path.string(), parsed.error());
      }
      break;
  }

  if (migrate_settings(settings)) {
    // A failed save is not fatal: the migrated settings are used for this run, and the next start
    // migrates the old file again.
    if (auto saved = save_settings(settings_path, settings); !saved) {
      base::log::warn(kTarget, "settings migration write failed at {}: {}", settings_path.string(),
                      saved.error().message());
    }
  }
  return settings;
}

std::filesystem::path settings_path_in(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "settings.json";
}

// The store gets the same path the settings were read from.
std::shared_ptr<SettingsStore> load_settings(const std::filesystem::path& app_data_dir) {
  const auto path = settings_path_in(app_data_dir);
  return std::make_shared<SettingsStore>(path, load_settings_at_startup(path));
}

}  // namespace kelvanto::app::settings
