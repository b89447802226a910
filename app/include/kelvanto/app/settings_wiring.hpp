#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The settings, consent and data-folder commands whose needs this build meets. The data-folder
// change moves and reopens the vault, so it joins the table with the vault's folder operations.
std::expected<void, std::string> add_settings_commands(CommandTable& table);

}  // namespace kelvanto::app
