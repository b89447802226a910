/*
 * Registers the connect commands, then the snippet commands; if the first group fails, the second
 * is not attempted.
 */
#include "agent_connect_families.hpp"
#include "kelvanto/app/agent_connect/commands.hpp"

namespace kelvanto::app {

std::expected<void, std::string> add_agent_connect_commands(CommandTable& table) {
  if (auto added = agent_connect::add_connect_commands(table); !added) return added;
  return agent_connect::add_snippet_commands(table);
}

}  // namespace kelvanto::app
