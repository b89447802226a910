/*
 * Registers stop_capture and capture_status. The first reads its options, runs finalize_capture
 * and answers with the payload of capture:stopped; the second reports on the recorder without
 * changing AppState.
 */
#include "../recording_families.hpp"
#include "../start/capture_options.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/recording.hpp"

namespace kelvanto::app::recording {
namespace {

using Json = nlohmann::ordered_json;

CommandReply stop_capture(CommandContext& context) {
  auto options = read_stop_options(context.raw_args());
  if (!options) return std::unexpected(options.error());
  auto stopped = finalize_capture(context.app(), *options);
  if (!stopped) return std::unexpected(stopped.error());
  return capture_stopped_payload(*stopped);
}

// Never answers with an error: a missing AppState and a recorder without a capture both read as
// idle. The status is fetched under the recorder mutex, and the JSON is built after its release.
CommandReply capture_status(CommandContext& context) {
  const auto state = context.app().try_state<AppState>();
  if (!state) return Json{{"state", "idle"}};
  std::optional<audio::CaptureStatus> status;
  {
    std::lock_guard lock(state->recorder_slot->mutex);
    status = state->recorder_slot->value.status();
  }
  if (!status) return Json{{"state", "idle"}};
  return Json{{"state", "recording"},
              {"recording_id", status->capture_id},
              {"path", status->path.string()},
              {"started_at", base::format_rfc3339(status->started_at)},
              {"elapsed_ms", status->elapsed_ms},
              {"source", status->source},
              {"system_audio", status->system_audio}};
}

}  // namespace

Added add_stop_commands(CommandTable& table) {
  // The first registration that fails ends the function, so capture_status is then not added.
  if (auto added = table.add({"stop_capture", CommandMode::task, stop_capture}); !added) return added;
  return table.add({"capture_status", CommandMode::task, capture_status});
}

}  // namespace kelvanto::app::recording
