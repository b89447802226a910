#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The prompt windows' four commands: read the pending start or end prompt, and answer it (which
// may start or stop a recording).
std::expected<void, std::string> add_detection_commands(CommandTable& table);

}  // namespace kelvanto::app
