#pragma once

// One registration per group of agent-connection commands; `add_agent_connect_commands` calls both.

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app::agent_connect {

using Added = std::expected<void, std::string>;

Added add_connect_commands(CommandTable& table);
Added add_snippet_commands(CommandTable& table);

}  // namespace kelvanto::app::agent_connect
