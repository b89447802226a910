#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/app/settings/settings_host.hpp"

namespace kelvanto::app::settings {

// A command's JSON reply, or the error text the user interface shows.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;

// A command body: the application (null before its state is registered, when nothing may
// change) and the call's arguments object with camelCase keys.
using SettingsCommand = CommandReply (*)(SettingsHost* host, const nlohmann::json& args);

struct SettingsCommandEntry {
  std::string_view name;
  SettingsCommand run;
};

// Every settings, consent and data-folder command, for the dispatcher to register.
std::span<const SettingsCommandEntry> settings_commands();
SettingsCommand find_settings_command(std::string_view name);

inline constexpr std::string_view kStateNotReady = "application is still starting";

// The whole record in its compact form: the reply of every setter.
CommandReply settings_reply(const Settings& settings);

}  // namespace kelvanto::app::settings
