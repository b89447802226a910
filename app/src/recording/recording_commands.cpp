/*
 * Adds the start, stop, mic test and device commands to one table, in that order, and returns the
 * first error without adding the families after it.
 */
#include "kelvanto/app/recording/recording_commands.hpp"

#include "recording_families.hpp"

namespace kelvanto::app {

std::expected<void, std::string> add_recording_commands(CommandTable& table) {
  using recording::Added;
  for (Added (*add)(CommandTable&) : {recording::add_start_commands, recording::add_stop_commands,
                                      recording::add_mic_test_commands, recording::add_device_commands}) {
    if (auto added = add(table); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
