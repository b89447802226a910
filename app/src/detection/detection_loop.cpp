/*
 * Looks at audio activity once per tick, feeds it to a detector and passes the meeting starts and
 * ends it reports to their handlers until stop is set. A watcher is started first; if that fails,
 * the loop carries on process-only, without watcher events or the in-call probe. The audio probe
 * lock is shared with the watcher: startup waits for it, while a tick that finds it taken goes on
 * without a scan.
 */
#include "kelvanto/app/detection/detection_loop.hpp"

#include <fmt/format.h>

#include <thread>

#include "kelvanto/base/debug_quote.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/detect/identity.hpp"
#include "kelvanto/detect/in_call.hpp"
#include "kelvanto/detect/mic_set.hpp"
#include "kelvanto/detect/watcher.hpp"

namespace kelvanto::app {
namespace {

using detect::BundleSet;
using detect::DetectClock;

constexpr std::string_view kTarget = "kelvanto_lib::detection";
constexpr std::string_view kMeetingTarget = "meeting_detected";
constexpr std::string_view kWatcherTarget = "watcher";
constexpr auto kTickLogInterval = std::chrono::seconds(2);

std::string set_text(const BundleSet& ids) {
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back(base::debug_quoted(id));
  // The doubled braces print as literal ones, so an empty set reads {}.
  return fmt::format("{{{}}}", fmt::join(quoted, ", "));
}

std::string report_text(const std::vector<detect::ReportEntry>& report) {
  std::vector<std::string> parts;
  for (const auto& entry : report) {
    // An active entry at 0.754 prints as its id followed by =0.75*, an inactive one without the
    // star.
    parts.push_back(fmt::format("{}={:.2f}{}", detect::log_text(entry.bundle_id), entry.confidence,
                                entry.active ? "*" : ""));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// Holds either a watcher or an error. The loop reads the error without a check when the watcher is
// null, so each failing return must fill it.
struct WatcherStart {
  std::unique_ptr<detect::Watcher> watcher;
  std::optional<detect::WatcherStartError> error;
};

// Under the audio probe lock, waited for: the listener's calls meanwhile are dropped.
WatcherStart start_watcher(const DetectionContext& context, const detect::DetectPlatform& platform,
                           std::shared_ptr<detect::WatcherShared> shared) {
  std::lock_guard lock(*context.audio_probe_lock);
  const auto device = platform.audio->default_input_device();
  if (!device)
    return {nullptr,
            detect::WatcherStartError{detect::WatcherStartError::Kind::CoreAudio, device.error(), {}}};
  // Fills the filter's mic set when the device is already in use at startup. It has to happen
  // before the next step, which moves shared away. A failed query counts as not running.
  if (const auto running = platform.audio->device_running(*device); running && *running) {
    detect::refresh_mic_set(*platform.audio, *platform.workspace, shared->filter);
  }
  auto watcher = detect::Watcher::start(std::move(shared), *device);
  if (!watcher) return {nullptr, watcher.error()};
  return {std::move(*watcher), std::nullopt};
}

}  // namespace

void run_detection_loop(const DetectionContext& context, const detect::DetectPlatform& platform,
                        const std::atomic<bool>& stop, DetectionClock clock) {
  const auto sleep = clock.sleep ? clock.sleep : [&stop](DetectClock::duration d) {
    // Cut into slices so a stop does not wait for the rest of the period.
    const auto end = DetectClock::now() + d;
    for (auto now = DetectClock::now(); now < end && !stop.load(); now = DetectClock::now()) {
      // A wait of 250 ms is slept as 100, 100 and about 50 ms, with stop looked at before each
      // slice.
      std::this_thread::sleep_for(std::min<DetectClock::duration>(end - now, std::chrono::milliseconds(100)));
    }
  };

  detect::DetectorConfig config;
  // The program's own id is left out here and in the watcher's filter below, so its own recording
  // does not count as a meeting.
  config.ignored_bundle_ids = {std::string(detect::kOwnBundleId)};
  detect::Detector detector(std::move(config));
  auto [sender, events] = base::make_channel<detect::DetectEvent>();
  auto shared =
      std::make_shared<detect::WatcherShared>(detect::WatcherShared{std::move(sender),
                                                                    {{std::string(detect::kOwnBundleId)}, {}},
                                                                    context.audio_probe_lock,
                                                                    platform.audio,
                                                                    platform.workspace,
                                                                    platform.sleep_signals});

  auto started = start_watcher(context, platform, std::move(shared));
  // Settled once for the whole run: a watcher that failed to start is not tried again by this
  // loop.
  const bool process_only = started.watcher == nullptr;
  bool accessibility_granted = false;
  if (!process_only) {
    base::log::info(kTarget, "detection watcher started");
    // Asked once, before the loop, so a permission granted later has no effect until the loop is
    // run again.
    accessibility_granted = platform.accessibility->is_trusted();
    base::log::info(kTarget, "accessibility tcc state: {}", accessibility_granted ? "Granted" : "NotGranted");
  } else {
    base::log::warn(kTarget, "detection watcher failed to start: {}; falling back to process-only",
                    detect::debug_text(*started.error));
  }

  // Declared outside the loop so that the status carries over from one scan to the next.
  detect::AudioStatus last_status = 0;
  auto last_tick_log = clock.now();
  while (!stop.load(std::memory_order_acquire)) {
    const auto now = clock.now();
    detect::AudioActivity activity;
    detect::InCall in_call;
    if (!process_only) {
      // Emptied on each tick so that events do not pile up. They are only logged; the detector
      // works from the scan below.
      while (auto event = events.try_recv())
        base::log::debug(kWatcherTarget, "{}", detect::debug_text(*event));
    }
    // Process-only ticks scan too, so detection begins once the sound server is there.
    if (std::unique_lock lock(*context.audio_probe_lock, std::try_to_lock); lock.owns_lock()) {
      // When the lock is not free, activity stays empty and the detector gets empty sets for this
      // tick.
      activity = detect::audio_activity(*platform.audio, *platform.workspace, last_status);
    }
    // The probe is limited to apps that are using the microphone. Otherwise in_call keeps its
    // default state.
    if (!process_only && accessibility_granted && !activity.input.empty()) {
      in_call = detect::probe_in_call(*platform.accessibility, *platform.workspace, activity.input);
    }
    // Called on silent ticks too, so the detector sees time pass without audio. It gets the time
    // from the start of the tick, before the probes ran.
    const auto transitions = detector.evaluate(now, activity.input, activity.output, in_call.in_call);

    if (clock.now() - last_tick_log >= kTickLogInterval) {
      // Moved on even if nothing is printed below, so an idle stretch is also checked only once
      // per interval.
      last_tick_log = clock.now();
      const auto report = detector.report();
      if (!activity.input.empty() || !activity.output.empty() || !report.empty()) {
        // Every 2 s while anything plays: at info it would fill the log of every call.
        base::log::debug(kMeetingTarget, "tick: mic={} output={} conf=[{}] (start>=0.60, *=in-call)",
                         set_text(activity.input), set_text(activity.output), report_text(report));
      }
    }

    if (!transitions.empty()) {
      // Read only when something changed, and once for the whole batch, so all its starts see the
      // same setting. Ends are handled whatever the setting says.
      const bool detection_enabled = context.settings->snapshot().detection_enabled;
      for (const auto& transition : transitions) {
        if (transition.kind == detect::TransitionKind::Started) {
          handle_meeting_started(context, transition, detection_enabled, in_call.meet, process_only);
        } else {
          handle_meeting_ended(context, transition);
        }
      }
    }

    const auto spent = clock.now() - now;
    // Subtracts the time spent working to keep a steady period: with a 500 ms tick, 120 ms of work
    // leaves 380 ms of sleep. A tick that overruns is followed by the next at once.
    if (spent < kDetectionTick) sleep(kDetectionTick - spent);
  }
  base::log::info(kTarget, "detection loop exiting");
  // A process-only run has no watcher to stop.
  if (started.watcher) started.watcher->stop();
}

}  // namespace kelvanto::app
