#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// The system calendar commands and the calendar context and note enrichment commands.
std::expected<void, std::string> add_calendar_commands(CommandTable& table);

}  // namespace kelvanto::app
