/*
 * Declares the commands with one common signature, a host pointer and the call's JSON arguments in
 * and a CommandReply out, so that a single table can hold them.
 */
#pragma once

// The command bodies behind the table of settings_commands().
#include "kelvanto/app/settings/commands.hpp"

namespace kelvanto::app::settings {

using Args = nlohmann::json;

// Ignores its arguments. A null host yields the not-ready error, as it does in the setters of
// switches and tuning values below.
CommandReply get_settings(SettingsHost* host, const Args& args);
CommandReply set_hide_dock_icon(SettingsHost* host, const Args& args);
CommandReply set_auto_stop_on_meeting_end(SettingsHost* host, const Args& args);
CommandReply set_autostart_enabled(SettingsHost* host, const Args& args);
// Takes a number under "value", which is clamped to the command's range before it is stored; the
// reply shows the clamped number.
CommandReply set_auto_attribution_tau_margin(SettingsHost* host, const Args& args);
CommandReply set_auto_attribution_tau_abs(SettingsHost* host, const Args& args);
CommandReply set_auto_attribution_enabled(SettingsHost* host, const Args& args);
CommandReply set_overlap_near(SettingsHost* host, const Args& args);
CommandReply set_cluster_threshold(SettingsHost* host, const Args& args);
CommandReply set_system_audio_enabled(SettingsHost* host, const Args& args);
CommandReply set_detection_enabled(SettingsHost* host, const Args& args);

CommandReply record_contract_acceptance(SettingsHost* host, const Args& args);
CommandReply contract_acceptance_status(SettingsHost* host, const Args& args);
CommandReply acknowledge_recording_consent(SettingsHost* host, const Args& args);
CommandReply recording_consent_status(SettingsHost* host, const Args& args);

CommandReply plan_transcript_folder_change(SettingsHost* host, const Args& args);
CommandReply apply_transcript_folder_change(SettingsHost* host, const Args& args);
CommandReply set_transcript_folder(SettingsHost* host, const Args& args);

}  // namespace kelvanto::app::settings
