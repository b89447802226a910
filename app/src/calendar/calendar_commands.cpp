/*
 * Registers the three groups of calendar commands in turn; the first error ends it, with no
 * rollback here of groups already added.
 */
#include "kelvanto/app/calendar/calendar_commands.hpp"

#include "calendar_families.hpp"

namespace kelvanto::app {

std::expected<void, std::string> add_calendar_commands(CommandTable& table) {
  if (auto added = calendar::add_system_calendar_commands(table); !added) return added;
  if (auto added = calendar::add_context_commands(table); !added) return added;
  return calendar::add_remote_calendar_commands(table);
}

}  // namespace kelvanto::app
