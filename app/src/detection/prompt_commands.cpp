/*
 * Serves the commands of the two prompt windows: reading the prompt that is waiting, and taking
 * the user's answer to it. An answer clears the matching prompt, hides its window and then starts
 * or finishes the capture if the user chose that. The detection state is shared with the meeting
 * handlers, so it is touched only under its mutex, which is released before any window or capture
 * call.
 */
#include "kelvanto/app/detection/prompt_commands.hpp"

#include "kelvanto/app/recording.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;

// The member pointer selects the start or the end prompt, so both readers share one locking path.
// The prompt is copied under the lock and turned into JSON after it; an empty slot gives a JSON
// null. Reading does not clear it, so a window may ask again.
template <class Prompt>
CommandReply read_prompt(CommandContext& context, std::optional<Prompt> DetectionState::*field) {
  const auto state = context.state();
  if (!state) return std::unexpected(state.error());
  std::optional<Prompt> prompt;
  {
    const auto& detection = *(*state)->detection_handle->state;
    std::lock_guard lock(detection.mutex);
    prompt = detection.value.*field;
  }
  return prompt ? detect::to_json(*prompt) : Json(nullptr);
}

CommandReply current_meeting_prompt(CommandContext& context) {
  return read_prompt(context, &DetectionState::pending_prompt);
}

CommandReply current_meeting_end_prompt(CommandContext& context) {
  return read_prompt(context, &DetectionState::pending_end_prompt);
}

// The window goes whether or not the answer matched the pending prompt; a missing window or a
// failed hide changes nothing.
void hide_window(const shell::AppHandle& app, std::string_view label) {
  if (const auto window = app.webview_window(label)) (void)window->hide();
}

// Both arguments and the state are checked before anything changes, so a malformed request leaves
// the prompt waiting and the window open.
CommandReply dismiss_meeting_prompt(CommandContext& context) {
  const auto instance_id = context.args().required_u64("instanceId");
  if (!instance_id) return std::unexpected(instance_id.error());
  const auto record = context.args().required_bool("record");
  if (!record) return std::unexpected(record.error());
  const auto state = context.state();
  if (!state) return std::unexpected(state.error());
  {
    auto& detection = *(*state)->detection_handle->state;
    std::lock_guard lock(detection.mutex);
    // The id is remembered even when it no longer matches the waiting prompt.
    detection.value.dismissed_prompt_ids.insert(*instance_id);
    auto& pending = detection.value.pending_prompt;
    // A late answer must not clear a newer prompt: answering 7 while 8 is waiting leaves 8 in
    // place.
    if (pending && pending->instance_id == *instance_id) pending.reset();
  }
  hide_window(context.app(), shell::kPopupWindowLabel);
  // An existing recording is left alone and the reply is null, just as when the user declines to
  // record.
  if (!*record || recording_exists(**state)) return Json(nullptr);
  auto started = begin_capture(context.app());
  // By now the prompt is cleared and the window hidden, so a failed start reaches the caller
  // without bringing the prompt back.
  if (!started) return std::unexpected(started.error());
  return capture_start_info_json(*started);
}

// Works like the start answer, with the same id check, but keeps no list of dismissed ids.
CommandReply dismiss_meeting_end_prompt(CommandContext& context) {
  const auto instance_id = context.args().required_u64("instanceId");
  if (!instance_id) return std::unexpected(instance_id.error());
  const auto stop = context.args().required_bool("stop");
  if (!stop) return std::unexpected(stop.error());
  const auto state = context.state();
  if (!state) return std::unexpected(state.error());
  {
    auto& detection = *(*state)->detection_handle->state;
    std::lock_guard lock(detection.mutex);
    auto& pending = detection.value.pending_end_prompt;
    if (pending && pending->instance_id == *instance_id) pending.reset();
  }
  hide_window(context.app(), shell::kPopupEndWindowLabel);
  // The recording may have ended while the prompt was open; then there is nothing to finish and
  // the reply is null.
  if (!*stop || !recording_exists(**state)) return Json(nullptr);
  auto stopped = finalize_capture(context.app());
  if (!stopped) return std::unexpected(stopped.error());
  return capture_stopped_payload(*stopped);
}

}  // namespace

std::expected<void, std::string> add_detection_commands(CommandTable& table) {
  // The elements of a braced list are const, so each spec is copied into the loop variable, which
  // can then be moved into the table.
  for (CommandSpec spec :
       {CommandSpec{"current_meeting_prompt", CommandMode::task, current_meeting_prompt},
        CommandSpec{"current_meeting_end_prompt", CommandMode::task, current_meeting_end_prompt},
        CommandSpec{"dismiss_meeting_prompt", CommandMode::task, dismiss_meeting_prompt},
        CommandSpec{"dismiss_meeting_end_prompt", CommandMode::task, dismiss_meeting_end_prompt}}) {
    // The first refusal ends the registration, and the commands added before it are not taken out
    // again.
    if (auto added = table.add(std::move(spec)); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app
