#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The settings, consent and data-folder commands; the data-folder change moves and reopens the
// vault through the vault library.
std::expected<void, std::string> add_settings_commands(CommandTable& table);

}  // namespace kelvanto::app
