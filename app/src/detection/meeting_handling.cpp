/*
 * Turns a detected meeting start or end into shared detection state, a log line, an event and a
 * prompt window. A start gives the meeting an instance id and stores it under its bundle id; the
 * end looks it up there, so an end with no stored start does nothing. State changes run in short
 * scopes under the state mutex, and events and window work follow once it is released. When the
 * setting asks for it and a recording is running, an end also raises a second prompt about
 * stopping that recording.
 */
#include "kelvanto/app/detection/detection_loop.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/detect/identity.hpp"
#include "kelvanto/detect/probes.hpp"
#include "kelvanto/shell/app_config.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::detection";
constexpr std::string_view kMeetingTarget = "meeting_detected";

struct Naming {
  std::string platform;
  std::string app_label;
};

// The platform found by detection decides first, and only a transition without one reaches the
// browser test and the generic fallback.
Naming name_meeting(const DetectionContext& context, const detect::CandidateTransition& t, bool meet,
                    bool process_only) {
  switch (t.platform) {
    case detect::Platform::zoom:
      return {"zoom", "Zoom"};
    case detect::Platform::ms_teams:
      return {"ms_teams", "Microsoft Teams"};
    case detect::Platform::slack_huddles:
      return {"slack_huddles", "Slack"};
    case detect::Platform::none:
      break;
  }
  // Being a browser is not enough: without the meet flag the result is generic and carries the
  // browser's own name.
  if (detect::is_browser_bundle_id(t.bundle_id) && meet) return {"google_meet", "Google Meet"};
  // Returning here keeps the null workspace from being dereferenced below, and a process_only
  // transition keeps its bundle id as label without a name lookup.
  if (process_only || !context.workspace) return {"generic", t.bundle_id};
  return {"generic", context.workspace->localized_name(t.bundle_id).value_or(t.bundle_id)};
}

// Shown as it is when it exists (not moved, reloaded or focused); otherwise created hidden at the
// top right of the primary display, then shown.
std::expected<void, std::string> show_prompt_window(const shell::AppHandle& app, std::string_view label) {
  if (const auto window = app.webview_window(label)) {
    if (auto shown = window->show(); !shown)
      return std::unexpected(std::string(shell::message(shown.error())));
    return {};
  }
  const auto monitor = app.primary_monitor();
  // Converts the monitor width by its scale, so 2880 at scale 2 gives 1440. A missing monitor or a
  // scale of zero or less gives 0 instead of a division by zero.
  const double width = monitor && monitor->scale > 0 ? monitor->size.width / monitor->scale : 0;
  auto options = label == shell::kPopupWindowLabel ? shell::popup_window_options(width)
                                                   : shell::popup_end_window_options(width);
  // The width of 0 used without a monitor measures nothing, so a position worked out from it is
  // dropped.
  if (!monitor) options.position.reset();
  auto built = app.build_window(options);
  if (!built) return std::unexpected(std::string(shell::message(built.error())));
  if (auto shown = built->show(); !shown) return std::unexpected(std::string(shell::message(shown.error())));
  return {};
}

// Missing app state or a missing recorder slot counts as not recording. The status is read under
// the recorder's own mutex and may change as soon as this returns.
bool recording_runs(const shell::AppHandle& app) {
  const auto state = app.try_state<AppState>();
  if (!state || !state->recorder_slot) return false;
  std::lock_guard lock(state->recorder_slot->mutex);
  return state->recorder_slot->value.status().has_value();
}

}  // namespace

void handle_meeting_started(const DetectionContext& context, const detect::CandidateTransition& transition,
                            bool detection_enabled, bool meet, bool process_only) {
  const auto naming = name_meeting(context, transition, meet, process_only);
  detect::MeetingPrompt prompt;
  {
    std::lock_guard lock(context.state->mutex);
    auto& state = context.state->value;
    // Taken and advanced under the mutex, so two starts never share an id: if the counter stands
    // at 7, this meeting gets 7 and the next start 8. A second start for the same bundle id
    // replaces the entry and its id.
    const auto instance_id = state.next_instance_id++;
    state.active_meetings[transition.bundle_id] = {naming.platform, naming.app_label, instance_id};
    prompt = {naming.platform, naming.app_label, transition.bundle_id, transition.confidence, instance_id};
    // There is one slot, so a newer meeting replaces a prompt still waiting for an answer. It is
    // filled before the event goes out, so a window that asks for the current prompt on hearing it
    // can find it.
    state.pending_prompt = prompt;
  }
  base::log::info(kMeetingTarget, "started source={} app={} confidence={:.2f} instance={}",
                  detect::log_text(transition.bundle_id), detect::log_text(naming.app_label),
                  transition.confidence, prompt.instance_id);
  // With detection off the meeting is still stored, which lets its end be matched later; only the
  // event and the window are left out.
  if (!detection_enabled) return;
  const auto app = context.app.lock();
  if (!app) return;
  // A failed emit does not stop the window from being shown, since the prompt can also be read
  // from the stored state.
  if (auto emitted = app->emit("meeting:detected", detect::to_json(prompt)); !emitted) {
    base::log::warn(kTarget, "meeting:detected emit failed: {}", shell::message(emitted.error()));
  }
  if (auto shown = show_prompt_window(*app, shell::kPopupWindowLabel); !shown) {
    base::log::warn(kTarget, "popup spawn failed: {}", shown.error());
  }
}

void handle_meeting_ended(const DetectionContext& context, const detect::CandidateTransition& transition) {
  ActiveMeeting meeting;
  {
    std::lock_guard lock(context.state->mutex);
    auto& state = context.state->value;
    const auto it = state.active_meetings.find(transition.bundle_id);
    if (it == state.active_meetings.end()) return;
    // Copied out before the erase, which invalidates the iterator, and used below without the
    // lock.
    meeting = it->second;
    state.active_meetings.erase(it);
    // The counter hands out a fresh id for each start, so a dismissal kept for an ended meeting
    // would serve nothing.
    state.dismissed_prompt_ids.erase(meeting.instance_id);
    // Only this meeting's own prompt is cleared: if meeting 7 ends while the prompt of meeting 8
    // is waiting, that one stays.
    if (state.pending_prompt && state.pending_prompt->instance_id == meeting.instance_id)
      state.pending_prompt.reset();
  }
  base::log::info(kMeetingTarget, "ended app={} instance={}", meeting.platform, meeting.instance_id);
  const auto app = context.app.lock();
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["platform"] = meeting.platform;
  payload["app_label"] = meeting.app_label;
  payload["instance_id"] = meeting.instance_id;
  if (auto emitted = app->emit("meeting:ended", payload); !emitted) {
    base::log::warn(kTarget, "meeting:ended emit failed: {}", shell::message(emitted.error()));
  }
  if (const auto popup = app->webview_window(shell::kPopupWindowLabel)) (void)popup->hide();

  // One snapshot supplies both the auto-stop switch and the timeout, so a settings change in
  // between cannot mix old and new values.
  const auto settings = context.settings->snapshot();
  if (!settings.auto_stop_on_meeting_end) return;
  // This locks the recorder's mutex while the detection mutex is free, so the two are not nested
  // here.
  if (!recording_runs(*app)) return;
  const detect::MeetingEndPrompt prompt{meeting.platform, meeting.app_label, meeting.instance_id,
                                        settings.meeting_end_prompt_timeout_ms};
  {
    // The end prompt is stored before its event is sent, for the same reason as the start prompt.
    std::lock_guard lock(context.state->mutex);
    context.state->value.pending_end_prompt = prompt;
  }
  base::log::info(kMeetingTarget, "end_prompt app={} instance={} timeout_ms={}", prompt.platform,
                  prompt.instance_id, prompt.auto_stop_after_ms);
  if (auto emitted = app->emit("meeting:end_prompt", detect::to_json(prompt)); !emitted) {
    base::log::warn(kTarget, "meeting:end_prompt emit failed: {}", shell::message(emitted.error()));
  }
  if (auto shown = show_prompt_window(*app, shell::kPopupEndWindowLabel); !shown) {
    base::log::warn(kTarget, "end popup spawn failed: {}", shown.error());
  }
}

}  // namespace kelvanto::app
