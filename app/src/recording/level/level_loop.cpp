/*
 * Polls the running recorder about every 80 ms and reports two things to the app: the microphone
 * level, and whether one lane has fallen silent or stopped delivering. Each round copies the
 * recorder's numbers out under the slot's mutex, then judges and emits with the mutex released.
 * The level goes out every healthy round, the lane verdict only when it differs from the last one
 * sent. The loop ends when the app state is gone, no recording is running, or the mixer has
 * faulted, and the closing events then reset what listeners show.
 */
#include "kelvanto/app/recording/level_loop.hpp"

#include <chrono>
#include <thread>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/recording.hpp"
#include "kelvanto/audio/mixer.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "kelvanto_lib::commands";

// Used twice: no verdict is given before this much recording, and a lane heard within this span
// counts as active.
constexpr std::uint64_t kRecentMs = 30'000;
constexpr std::uint64_t kNeverHeardLimitMs = 30'000;
constexpr std::uint64_t kHeardLimitMs = 120'000;

// The audible mark is read after the elapsed time and may be ahead of it. With 5000 elapsed and a
// mark of 5040 this gives 0, where plain unsigned subtraction would wrap to a huge value.
std::uint64_t quiet_for(std::uint64_t elapsed, std::uint64_t last_audible) {
  return elapsed > last_audible ? elapsed - last_audible : 0;
}

// A mark of 0 means the lane has not been heard yet. Such a lane is reported after 30 s, while one
// that has been heard may pause for 120 s.
std::uint64_t limit_of(std::uint64_t last_audible) {
  return last_audible > 0 ? kHeardLimitMs : kNeverHeardLimitMs;
}

Json verdict_payload(SilentLane lane) {
  switch (lane) {
    case SilentLane::none:
      return Json{{"silent", false}};
    case SilentLane::system:
      return Json{{"lane", "system"}, {"silent", true}};
    case SilentLane::mic:
      return Json{{"lane", "mic"}, {"silent", true}};
  }
  return Json{{"silent", false}};
}

// A lane whose source stopped delivering (a device unplugged or unloaded): the mixer has had
// nothing from it for kLaneGoneMs. Reported over the silence verdict, for a recording without
// system audio too.
std::optional<std::string_view> gone_lane(const audio::CaptureHealth& health, std::uint64_t elapsed_ms) {
  constexpr auto relaxed = std::memory_order_relaxed;
  const auto gone = [&](const audio::LaneHealth& lane) {
    // Adding on the right avoids an unsigned wrap when the last samples are newer than the elapsed
    // time.
    return elapsed_ms >= lane.last_samples_ms.load(relaxed) + audio::kLaneGoneMs;
  };
  // The mic is tested first, so it is the one named when both lanes are gone.
  if (gone(health.mic)) return "mic";
  if (health.system_present.load(relaxed) && gone(health.system)) return "system";
  return std::nullopt;
}

// The f32 level in its own shortest form, not widened to a double's digits.
Json level_payload(float rms) {
  return Json{{"rms", Json::parse(base::json::format_f32(rms))}};
}

}  // namespace

// Names a lane only while the other one is active. At 40000 ms, with system audio heard at 39000,
// a mic never heard is reported (40000 is over its 30000 limit), but a mic last heard at 5000 is
// not (35000 is under 120000).
SilentLane silent_lane_verdict(const LaneQuiet& quiet) {
  if (quiet.elapsed_ms < kRecentMs || !quiet.system_present) return SilentLane::none;
  const auto mic_quiet = quiet_for(quiet.elapsed_ms, quiet.mic_last_audible_ms);
  const auto system_quiet = quiet_for(quiet.elapsed_ms, quiet.system_last_audible_ms);
  if (mic_quiet >= kRecentMs) {
    // Both lanes quiet points to a pause in the meeting, not to a broken lane.
    if (system_quiet >= kRecentMs) return SilentLane::none;
    return mic_quiet >= limit_of(quiet.mic_last_audible_ms) ? SilentLane::mic : SilentLane::none;
  }
  return system_quiet >= limit_of(quiet.system_last_audible_ms) ? SilentLane::system : SilentLane::none;
}

void capture_level_worker(shell::WeakAppHandle weak) {
  base::set_current_thread_name("kelvanto-vu");
  // Empty until the first verdict, so the first round sends one even when nothing is silent.
  std::optional<Json> announced;
  // Used after the loop, where the loop's strong handle no longer exists, so it locks the weak one
  // again.
  const auto emit = [&](std::string_view event, const Json& payload) {
    if (const auto app = weak.lock()) (void)app->emit(event, payload);
  };
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    const auto app = weak.lock();
    const auto state = app ? app->try_state<AppState>() : nullptr;
    if (!state) break;
    LaneQuiet quiet;
    float rms = 0;
    bool faulted = false;
    std::optional<std::string_view> gone;
    {
      std::lock_guard lock(state->recorder_slot->mutex);
      const auto status = state->recorder_slot->value.status();
      // No status means the recording has ended; the closing events below are still sent.
      if (!status) break;
      faulted = status->mixer_faulted;
      const auto& health = *state->recorder_slot->value.health();
      quiet.elapsed_ms = status->elapsed_ms;
      rms = health.mic.rms.load(std::memory_order_relaxed);
      quiet.mic_last_audible_ms = health.mic.last_audible_ms.load(std::memory_order_relaxed);
      quiet.system_present = health.system_present.load(std::memory_order_relaxed);
      if (quiet.system_present)
        quiet.system_last_audible_ms = health.system.last_audible_ms.load(std::memory_order_relaxed);
      gone = gone_lane(health, quiet.elapsed_ms);
    }
    if (faulted) {
      // Nothing reaches the file any more (a full disk): the recording ends now, with its fault,
      // and what was written becomes the note.
      base::log::error(kTarget, "the recording's audio could no longer be written; stopping it");
      if (auto stopped = finalize_capture(*app); !stopped)
        base::log::error(kTarget, "stopping the faulted recording failed: {}", stopped.error());
      break;
    }
    (void)app->emit("capture:level", level_payload(rms));
    const Json verdict = gone ? Json{{"lane", *gone}, {"silent", true}, {"gone", true}}
                              : verdict_payload(silent_lane_verdict(quiet));
    if (!announced || *announced != verdict) {
      if (gone) base::log::warn(kTarget, "the recording's {} lane has stopped receiving audio", *gone);
      (void)app->emit("capture:lane_silent", verdict);
      announced = verdict;
    }
  }
  emit("capture:level", level_payload(0.0f));
  // Clears a standing warning, and stays quiet if the last verdict was already the clear one.
  if (announced && *announced != verdict_payload(SilentLane::none))
    emit("capture:lane_silent", verdict_payload(SilentLane::none));
}

}  // namespace kelvanto::app
