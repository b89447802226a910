#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// `check_for_update` and `install_update`: the signed self-update.
std::expected<void, std::string> add_update_commands(CommandTable& table);

}  // namespace kelvanto::app
