#pragma once

// One registration per group of calendar commands; `add_calendar_commands` calls them all.

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app::calendar {

using Added = std::expected<void, std::string>;

Added add_system_calendar_commands(CommandTable& table);
Added add_context_commands(CommandTable& table);
Added add_remote_calendar_commands(CommandTable& table);

}  // namespace kelvanto::app::calendar
