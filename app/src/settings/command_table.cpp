/*
 * Links command names to the functions that run them, in one constant table that can be listed
 * whole or searched by name.
 */
#include <array>

#include "settings_commands.hpp"

namespace kelvanto::app::settings {

namespace {

// The size is written out and has to change with the list: an extra entry does not compile, while
// a missing one would leave a blank entry at the end.
constexpr std::array<SettingsCommandEntry, 18> kCommands = {{
    {"acknowledge_recording_consent", acknowledge_recording_consent},
    {"apply_transcript_folder_change", apply_transcript_folder_change},
    {"contract_acceptance_status", contract_acceptance_status},
    {"get_settings", get_settings},
    {"plan_transcript_folder_change", plan_transcript_folder_change},
    {"record_contract_acceptance", record_contract_acceptance},
    {"recording_consent_status", recording_consent_status},
    {"set_auto_attribution_enabled", set_auto_attribution_enabled},
    {"set_auto_attribution_tau_abs", set_auto_attribution_tau_abs},
    {"set_auto_attribution_tau_margin", set_auto_attribution_tau_margin},
    {"set_auto_stop_on_meeting_end", set_auto_stop_on_meeting_end},
    {"set_autostart_enabled", set_autostart_enabled},
    {"set_cluster_threshold", set_cluster_threshold},
    {"set_detection_enabled", set_detection_enabled},
    {"set_hide_dock_icon", set_hide_dock_icon},
    {"set_overlap_near", set_overlap_near},
    {"set_system_audio_enabled", set_system_audio_enabled},
    {"set_transcript_folder", set_transcript_folder},
}};

}  // namespace

// The span points at static storage, so callers may keep it.
std::span<const SettingsCommandEntry> settings_commands() {
  return kCommands;
}

// The search is linear and needs no sorted table. An unknown name gives nullptr, which the caller
// must check before calling.
SettingsCommand find_settings_command(std::string_view name) {
  for (const SettingsCommandEntry& entry : kCommands) {
    if (entry.name == name) return entry.run;
  }
  return nullptr;
}

}  // namespace kelvanto::app::settings
