/*
 * Turns settings into JSON and writes them to disk. One function builds the JSON value for both
 * the pretty text of the file and the compact text of command replies, so the two cannot drift
 * apart. The output must be readable by the strict reader: required nested keys are written
 * without condition and numbers stay finite. Saving creates the folder, builds the text and then
 * replaces the file atomically.
 */
#include <cmath>
#include <system_error>
#include <utility>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/json.hpp"

namespace kelvanto::app::settings {

namespace json = base::json;
using json::Value;

namespace {

// The file must read back, and the reader takes only numbers here: a non-finite value set by
// code elsewhere is written as the key's missing-value rather than as null.
Value finite_f32(float value, float fallback) {
  // An infinite overlap_near, for example, is written as the initial value of that field.
  return Value::f32(std::isfinite(value) ? value : fallback);
}

// An unset value is written as an explicit null, so the key stays visible in the file and in
// replies.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value::null();
}

// Null stands for a question not answered yet, which the reader keeps apart from "declined".
Value optional_disclosure(const std::optional<Disclosure>& disclosure) {
  return disclosure ? Value::string(std::string(disclosure_name(*disclosure))) : Value::null();
}

// An empty list is written as an empty array, not as null, which the array reader is not meant to
// get.
Value strings(const std::vector<std::string>& items) {
  Value list = Value::array();
  for (const auto& item : items) list.push(Value::string(item));
  return list;
}

// Writes the two map levels, provider to options and option to text, in the iteration order of the
// maps. A provider without options still gets an empty object and so survives a reload.
Value provider_value(const ProviderSettings& provider) {
  Value configs = Value::object();
  for (const auto& [id, options] : provider.configs) {
    Value map = Value::object();
    for (const auto& [key, text] : options) map.add(key, Value::string(text));
    configs.add(id, std::move(map));
  }
  // The reader requires "selected", so it is written even when it is empty.
  return Value::object().add("selected", Value::string(provider.selected)).add("configs", std::move(configs));
}

// The transport is a constant, as the settings have no field for it; it must be a name the
// reader's list accepts.
Value agent_access_value(const AgentAccessSettings& access) {
  return Value::object()
      .add("enabled", Value::boolean(access.enabled))
      .add("mode", Value::string(std::string(agent_access_mode_name(access.mode))))
      .add("transport", Value::string("stdio"));
}

Value calendar_value(const CalendarSettings& calendar) {
  Value value = Value::object()
                    .add("enabled", Value::boolean(calendar.enabled))
                    .add("calendar_ids", strings(calendar.calendar_ids));
  // Without a remote calendar the key is left out and not set to null; the reader treats both
  // alike.
  if (calendar.remote) {
    const RemoteCalendarSettings& remote = *calendar.remote;
    Value remote_value = Value::object()
                             .add("provider", Value::string(remote.provider))
                             .add("calendar_ids", strings(remote.calendar_ids));
    // The two optional texts are likewise omitted when unset, unlike the optional texts at the top
    // level, which become null.
    if (remote.endpoint) remote_value.add("endpoint", Value::string(*remote.endpoint));
    if (remote.account_label) remote_value.add("account_label", Value::string(*remote.account_label));
    value.add("remote", std::move(remote_value));
  }
  return value;
}

// Writes all four nested keys of each entry, because the reader rejects an acceptance or a
// document that lacks one.
Value acceptances_value(const std::vector<ContractAcceptance>& acceptances) {
  Value list = Value::array();
  for (const auto& acceptance : acceptances) {
    Value docs = Value::array();
    for (const auto& doc : acceptance.doc_versions) {
      docs.push(Value::object().add("id", Value::string(doc.id)).add("version", Value::string(doc.version)));
    }
    list.push(Value::object()
                  .add("accepted_at", Value::i64(acceptance.accepted_at))
                  .add("doc_versions", std::move(docs)));
  }
  return list;
}

// Builds the complete settings object. The transcript folder is the one value that can make it
// fail, so it is converted first, before any other work. A new setting needs a line here and one
// in Settings::deserialize().
std::expected<Value, SettingsError> settings_value(const Settings& s) {
  // An untouched Settings supplies the fallbacks for non-finite numbers, the same values the
  // reader leaves in place when such a key is absent.
  const Settings missing;
  Value folder = Value::null();
  if (s.transcript_folder) {
    // A path need not be valid Unicode. Failing here is better than writing an altered path that
    // would lead to another folder after a reload.
    auto text = json::path_to_string(*s.transcript_folder);
    if (!text) return std::unexpected(SettingsError::invalid_utf8_path());
    folder = Value::string(std::move(*text));
  }
  Value v = Value::object();
  v.add("detection_enabled", Value::boolean(s.detection_enabled));
  v.add("autostart_at_login", Value::boolean(s.autostart_at_login));
  v.add("auto_stop_on_meeting_end", Value::boolean(s.auto_stop_on_meeting_end));
  v.add("meeting_end_prompt_timeout_ms", Value::u64(s.meeting_end_prompt_timeout_ms));
  v.add("transcription", provider_value(s.transcription));
  v.add("mic_device_id", optional_text(s.mic_device_id));
  v.add("system_audio_enabled", Value::boolean(s.system_audio_enabled));
  v.add("transcript_folder", std::move(folder));
  v.add("model_download_disclosure", optional_disclosure(s.model_download_disclosure));
  v.add("hide_dock_icon", Value::boolean(s.hide_dock_icon));
  v.add("diarization_enabled", Value::boolean(s.diarization_enabled));
  v.add("summarization_enabled", Value::boolean(s.summarization_enabled));
  v.add("summarizer_download_disclosure", optional_disclosure(s.summarizer_download_disclosure));
  v.add("semantic_search_optin", optional_disclosure(s.semantic_search_optin));
  v.add("semantic_search_optin_model", optional_text(s.semantic_search_optin_model));
  v.add("diarize_cluster_threshold",
        finite_f32(s.diarize_cluster_threshold, missing.diarize_cluster_threshold));
  v.add("overlap_near", finite_f32(s.overlap_near, missing.overlap_near));
  v.add("preload_models_at_startup", Value::boolean(s.preload_models_at_startup));
  v.add("summarizer_idle_timeout_secs", Value::u64(s.summarizer_idle_timeout_secs));
  v.add("cluster_threshold_reset_v1", Value::boolean(s.cluster_threshold_reset_v1));
  v.add("cluster_threshold_reset_v2", Value::boolean(s.cluster_threshold_reset_v2));
  v.add("semantic_search_enabled", Value::boolean(s.semantic_search_enabled));
  v.add("semantic_search_optin_reset_v1", Value::boolean(s.semantic_search_optin_reset_v1));
  v.add("model_default_migrated_v1", Value::boolean(s.model_default_migrated_v1));
  v.add("auto_attribution_enabled", Value::boolean(s.auto_attribution_enabled));
  v.add("calendar_priors_enabled", Value::boolean(s.calendar_priors_enabled));
  v.add("auto_attribution_tau_abs", finite_f32(s.auto_attribution_tau_abs, missing.auto_attribution_tau_abs));
  v.add("auto_attribution_tau_margin",
        finite_f32(s.auto_attribution_tau_margin, missing.auto_attribution_tau_margin));
  v.add("agent_access", agent_access_value(s.agent_access));
  v.add("calendar", calendar_value(s.calendar));
  v.add("byok_endpoint", optional_text(s.byok_endpoint));
  // Null means not acknowledged; a stored 0 is still written as a number, since the test is on
  // presence and not on the value.
  v.add("recording_consent_acknowledged",
        s.recording_consent_acknowledged ? Value::i64(*s.recording_consent_acknowledged) : Value::null());
  v.add("contract_acceptances", acceptances_value(s.contract_acceptances));
  return v;
}

}  // namespace

// The form that save_settings() writes to the file.
std::expected<std::string, SettingsError> serialize_settings_pretty(const Settings& settings) {
  auto value = settings_value(settings);
  if (!value) return std::unexpected(value.error());
  return json::write_pretty(*value);
}

// The form that command replies are built from.
std::expected<std::string, SettingsError> serialize_settings_compact(const Settings& settings) {
  auto value = settings_value(settings);
  if (!value) return std::unexpected(value.error());
  return json::write_compact(*value);
}

// Swaps the last extension, so "settings.json" becomes "settings.json.tmp" in the same folder.
std::filesystem::path settings_temp_path(const std::filesystem::path& settings_path) {
  std::filesystem::path temp = settings_path;
  temp.replace_extension("json.tmp");
  return temp;
}

// Reports a failure of any step to the caller and leaves logging to it.
std::expected<void, SettingsError> save_settings(const std::filesystem::path& settings_path,
                                                 const Settings& settings) {
  // A bare file name has no folder to create. Folders that exist already are not an error.
  if (settings_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(settings_path.parent_path(), ec);
    if (ec) return std::unexpected(SettingsError::from_io(base::IoError{ec}));
  }
  // The text is finished before the file is touched, so a path that cannot be written as UTF-8
  // leaves the previous file intact.
  auto text = serialize_settings_pretty(settings);
  if (!text) return std::unexpected(text.error());
  base::AtomicWriteOptions options;
  // The option takes a name, so the folder part is stripped.
  options.temp_name = settings_temp_path(settings_path).filename().string();
  auto written = base::write_file_atomically(settings_path, *text, options);
  if (!written) return std::unexpected(SettingsError::from_io(written.error()));
  return {};
}

}  // namespace kelvanto::app::settings
