/*
 * Registers start_capture and joins its two steps: reading the options, then begin_capture. An
 * error text from either becomes the command's error; a success is answered with the JSON that
 * capture:started also carries.
 */
#include "../recording_families.hpp"
#include "capture_options.hpp"
#include "kelvanto/app/recording.hpp"

namespace kelvanto::app::recording {
namespace {

CommandReply start_capture(CommandContext& context) {
  auto options = read_capture_options(context.raw_args());
  if (!options) return std::unexpected(options.error());
  auto started = begin_capture(context.app(), *options);
  if (!started) return std::unexpected(started.error());
  return capture_start_info_json(*started);
}

}  // namespace

Added add_start_commands(CommandTable& table) {
  return table.add({"start_capture", CommandMode::task, start_capture});
}

}  // namespace kelvanto::app::recording
