// get_settings and the setters of single switches and tuning values.
#include "settings_commands.hpp"

#include "kelvanto/app/command_args.hpp"
#include "kelvanto/app/settings/data_folder.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/platform/managed_policy.hpp"

namespace kelvanto::app::settings {

using Json = nlohmann::ordered_json;

// Writes the settings with the compact file writer and parses that text again, so a reply has the
// same keys and spellings as settings.json; the ordered JSON type keeps them in the order of the
// text. It fails with the writer's message when the transcript folder cannot be expressed as
// UTF-8.
CommandReply settings_reply(const Settings& settings) {
  auto text = serialize_settings_compact(settings);
  if (!text) return std::unexpected(text.error().message());
  return Json::parse(*text);
}

namespace {

// What a flag's setter does after the save, besides storing the value.
enum class SideEffect { none, tray, system_audio, dock_icon };

// Rewrites the tray's labels from the settings; the recorder decides the recording state.
void refresh_tray(SettingsHost& host) {
  host.set_tray_recording(host.recording_active());
}

// Runs once the store has taken the change. It also runs when the disk write failed, because
// update() hands that failure to its listener and not to the caller. The value of enabled matters
// just to the system_audio and dock_icon cases.
void after_save(SettingsHost& host, SideEffect effect, bool enabled) {
  switch (effect) {
    case SideEffect::none:
      break;
    case SideEffect::tray:
      refresh_tray(host);
      break;
    case SideEffect::system_audio:
      host.emit_to_all_windows("tray:system_audio_toggled", Json(enabled));
      refresh_tray(host);
      break;
    case SideEffect::dock_icon:
      // For the dock icon, enabled means hidden: true selects the accessory policy, false the
      // regular one. A refused policy is logged and no more, so the setting stays changed and the
      // command still succeeds.
      if (auto set =
              host.set_activation_policy(enabled ? ActivationPolicy::accessory : ActivationPolicy::regular);
          !set) {
        base::log::warn("kelvanto_lib::commands", "set_activation_policy failed: {}", set.error());
      }
      // Reached whether or not the policy change worked, so unhiding the icon also brings up the
      // main window.
      if (!enabled) host.show_or_rebuild_main_window();
      break;
  }
}

// Common body of the boolean commands. The argument is checked before the host, so a malformed
// call gets the argument error even while the host is still null, and nothing is stored in either
// case.
CommandReply set_flag(SettingsHost* host, const nlohmann::json& call, std::string_view command,
                      std::string_view key, bool Settings::*member, SideEffect effect) {
  auto value = CommandArgs(command, call).required_bool(key);
  if (!value) return std::unexpected(value.error());
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  // The copy is taken under the same lock as the change, so the reply shows this command's value
  // even if another command changes it right afterwards.
  const Settings copy = host->settings_store().update([&](Settings& s) { s.*member = *value; });
  after_save(*host, effect, *value);
  return settings_reply(copy);
}

// Common body of the tuning commands, which read the argument "value". Numbers out of range are
// pulled to the nearest bound and not rejected, so the caller should take the stored number from
// the reply.
CommandReply set_bounded(SettingsHost* host, const nlohmann::json& call, std::string_view command,
                         float Settings::*member, float lower, float upper) {
  auto value = CommandArgs(command, call).required_f32("value");
  if (!value) return std::unexpected(value.error());
  float stored = *value;
  if (stored < lower) stored = lower;
  if (stored > upper) stored = upper;
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const Settings copy = host->settings_store().update([&](Settings& s) { s.*member = stored; });
  return settings_reply(copy);
}

}  // namespace

// Managed policy and the search rule are applied to a snapshot, so the stored settings stay as the
// user left them and show again once a policy is lifted. The policy is loaded anew on each call.
CommandReply get_settings(SettingsHost* host, const nlohmann::json&) {
  if (host == nullptr) return std::unexpected(std::string(kStateNotReady));
  const platform::ManagedPolicy policy = platform::load_managed_policy(host->managed_preferences());
  Settings copy = host->settings_store().snapshot();
  if (policy.force_agent_read_only) copy.agent_access.mode = AgentAccessMode::read_only;
  if (policy.disable_calendar_integration) copy.calendar.enabled = false;
  // Nothing computes embeddings yet: search reads as on only while its acknowledgement holds,
  // and is never available.
  copy.semantic_search_enabled =
      copy.semantic_search_enabled && semantic_search_optin_covers_active_model(copy);

  // The keys added from here on exist in this reply alone: they are not in the file, and the
  // setters' replies carry neither them nor the policy overrides.
  auto reply = settings_reply(copy);
  if (!reply) return reply;
  // A storage failure fails the whole command; no partial settings are returned.
  auto storage = storage_json(storage_info(*host));
  if (!storage) return std::unexpected(storage.error());
  (*reply)["storage"] = std::move(*storage);
  (*reply)["semantic_search_available"] = false;
  Json managed = Json::object();
  managed["force_agent_read_only"] = policy.force_agent_read_only;
  managed["disable_byok"] = policy.disable_byok;
  managed["disable_calendar_integration"] = policy.disable_calendar_integration;
  (*reply)["managed_policy"] = std::move(managed);
  return reply;
}

// The argument is named "hidden", unlike the "enabled" of the other switches.
CommandReply set_hide_dock_icon(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_hide_dock_icon", "hidden", &Settings::hide_dock_icon,
                  SideEffect::dock_icon);
}

CommandReply set_auto_stop_on_meeting_end(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_auto_stop_on_meeting_end", "enabled", &Settings::auto_stop_on_meeting_end,
                  SideEffect::none);
}

CommandReply set_autostart_enabled(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_autostart_enabled", "enabled", &Settings::autostart_at_login,
                  SideEffect::tray);
}

CommandReply set_auto_attribution_enabled(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_auto_attribution_enabled", "enabled", &Settings::auto_attribution_enabled,
                  SideEffect::none);
}

// Windows get the new value as an event before the tray is refreshed.
CommandReply set_system_audio_enabled(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_system_audio_enabled", "enabled", &Settings::system_audio_enabled,
                  SideEffect::system_audio);
}

CommandReply set_detection_enabled(SettingsHost* host, const nlohmann::json& call) {
  return set_flag(host, call, "set_detection_enabled", "enabled", &Settings::detection_enabled,
                  SideEffect::tray);
}

// Kept within 0.0 to 0.5: a value of 0.7 is stored as 0.5.
CommandReply set_auto_attribution_tau_margin(SettingsHost* host, const nlohmann::json& call) {
  return set_bounded(host, call, "set_auto_attribution_tau_margin", &Settings::auto_attribution_tau_margin,
                     0.0F, 0.5F);
}

CommandReply set_auto_attribution_tau_abs(SettingsHost* host, const nlohmann::json& call) {
  return set_bounded(host, call, "set_auto_attribution_tau_abs", &Settings::auto_attribution_tau_abs, 0.3F,
                     0.99F);
}

CommandReply set_overlap_near(SettingsHost* host, const nlohmann::json& call) {
  return set_bounded(host, call, "set_overlap_near", &Settings::overlap_near, 0.3F, 0.9F);
}

// Writes diarize_cluster_threshold, kept within 0.2 to 1.0: a value of 0.1 is stored as 0.2.
CommandReply set_cluster_threshold(SettingsHost* host, const nlohmann::json& call) {
  return set_bounded(host, call, "set_cluster_threshold", &Settings::diarize_cluster_threshold, 0.2F, 1.0F);
}

}  // namespace kelvanto::app::settings
