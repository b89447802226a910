#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/settings/settings_error.hpp"

namespace kelvanto::app::settings {

// The user's answer to a one-time notice; "never answered" is an empty optional.
enum class Disclosure { accepted, declined };
std::string_view disclosure_name(Disclosure disclosure);

using ProviderConfigs = std::map<std::string, std::map<std::string, std::string>>;

struct ProviderSettings {
  std::string selected = "local-whisper";
  ProviderConfigs configs;

  friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

enum class AgentAccessMode { read_only, read_write };
enum class AgentAccessTransport { stdio };
std::string_view agent_access_mode_name(AgentAccessMode mode);

struct AgentAccessSettings {
  bool enabled = false;
  AgentAccessMode mode = AgentAccessMode::read_only;
  AgentAccessTransport transport = AgentAccessTransport::stdio;

  friend bool operator==(const AgentAccessSettings&, const AgentAccessSettings&) = default;
};

struct RemoteCalendarSettings {
  std::string provider;
  std::vector<std::string> calendar_ids;
  std::optional<std::string> endpoint;
  std::optional<std::string> account_label;

  friend bool operator==(const RemoteCalendarSettings&, const RemoteCalendarSettings&) = default;
};

struct CalendarSettings {
  bool enabled = false;
  std::vector<std::string> calendar_ids;
  std::optional<RemoteCalendarSettings> remote;

  friend bool operator==(const CalendarSettings&, const CalendarSettings&) = default;
};

struct AcceptedDoc {
  std::string id;
  std::string version;

  friend bool operator==(const AcceptedDoc&, const AcceptedDoc&) = default;
};

struct ContractAcceptance {
  std::int64_t accepted_at = 0;
  std::vector<AcceptedDoc> doc_versions;

  friend bool operator==(const ContractAcceptance&, const ContractAcceptance&) = default;
};

// Everything the user can switch or choose. Member initialisers are the values a key takes when
// a settings file lacks it; `default_settings()` differs for the upgrade flags and auto-attribution.
struct Settings {
  bool detection_enabled = true;
  bool autostart_at_login = false;
  bool auto_stop_on_meeting_end = true;
  std::uint64_t meeting_end_prompt_timeout_ms = 10000;
  ProviderSettings transcription;
  std::optional<std::string> mic_device_id;
  bool system_audio_enabled = false;
  std::optional<std::filesystem::path> transcript_folder;
  std::optional<Disclosure> model_download_disclosure;
  bool hide_dock_icon = false;
  bool diarization_enabled = true;
  bool summarization_enabled = true;
  std::optional<Disclosure> summarizer_download_disclosure;
  std::optional<Disclosure> semantic_search_optin;
  std::optional<std::string> semantic_search_optin_model;
  float diarize_cluster_threshold = 0.55F;
  float overlap_near = 0.6F;
  bool preload_models_at_startup = true;
  std::uint64_t summarizer_idle_timeout_secs = 600;
  bool cluster_threshold_reset_v1 = false;
  bool cluster_threshold_reset_v2 = false;
  bool semantic_search_enabled = false;
  bool semantic_search_optin_reset_v1 = false;
  bool model_default_migrated_v1 = false;
  bool auto_attribution_enabled = false;
  bool calendar_priors_enabled = false;
  float auto_attribution_tau_abs = 0.75F;
  float auto_attribution_tau_margin = 0.02F;
  AgentAccessSettings agent_access;
  CalendarSettings calendar;
  std::optional<std::string> byok_endpoint;
  std::optional<std::int64_t> recording_consent_acknowledged;
  std::vector<ContractAcceptance> contract_acceptances;

  // Reads the settings file's text strictly; the error names the key, what was expected and
  // found, and the line and column.
  static std::expected<Settings, std::string> deserialize(std::string_view text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The record used when there is no usable settings file: every upgrade already done.
Settings default_settings();

// The embedding model an opt-in must name for semantic search to stay on.
inline constexpr std::string_view kActiveEmbeddingModel = "qwen3-embedding-0.6b-f16";

// Whether the user's semantic-search acknowledgement covers the active embedding model.
bool semantic_search_optin_covers_active_model(const Settings& settings);

// The settings file's layout: two-space indentation, no newline at the end.
std::expected<std::string, SettingsError> serialize_settings_pretty(const Settings& settings);
// The same keys and values with no whitespace between tokens.
std::expected<std::string, SettingsError> serialize_settings_compact(const Settings& settings);

// "settings.json" → "settings.json.tmp", beside it.
std::filesystem::path settings_temp_path(const std::filesystem::path& settings_path);

// Creates missing parent folders, writes the temporary sibling, flushes it and renames it over
// the settings file.
std::expected<void, SettingsError> save_settings(const std::filesystem::path& settings_path,
                                                 const Settings& settings);

}  // namespace kelvanto::app::settings
