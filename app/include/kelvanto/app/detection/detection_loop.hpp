#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/detection/detection_state.hpp"
#include "kelvanto/app/guarded.hpp"
#include "kelvanto/app/settings/settings_store.hpp"
#include "kelvanto/detect/detector.hpp"
#include "kelvanto/detect/platform.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

inline constexpr std::chrono::milliseconds kDetectionTick{500};

// What the detection thread shares with the rest of the program.
struct DetectionContext {
  shell::WeakAppHandle app;
  std::shared_ptr<settings::SettingsStore> settings;
  std::shared_ptr<Guarded<DetectionState>> state;
  // The audio probe lock; a recording start holds it while it starts the recorder.
  std::shared_ptr<std::mutex> audio_probe_lock;
  std::shared_ptr<detect::Workspace> workspace;
};

// The loop's time; the defaults are the steady clock and a sleep cut short by the stop flag.
struct DetectionClock {
  std::function<detect::DetectClock::time_point()> now = detect::DetectClock::now;
  std::function<void(detect::DetectClock::duration)> sleep;
};

// The body of "kelvanto-detection": starts the watcher (or falls back to process-only ticks, which
// still scan the sound server), then scores the microphone users every 500 ms and hands each
// start and end to the handling below, until `stop` is seen set before a tick.
void run_detection_loop(const DetectionContext& context, const detect::DetectPlatform& platform,
                        const std::atomic<bool>& stop, DetectionClock clock = {});

void handle_meeting_started(const DetectionContext& context, const detect::CandidateTransition& transition,
                            bool detection_enabled, bool meet, bool process_only);
void handle_meeting_ended(const DetectionContext& context, const detect::CandidateTransition& transition);

// The scripted machine of KELVANTO_TEST_DETECTION when set; a quiet one in other test programs
// (KELVANTO_TEST_AUDIO set); else the real one.
detect::DetectPlatform detection_platform_from_env();

// Starts the "kelvanto-detection" thread on the handle; the handle keeps no thread when it
// cannot be started.
void start_detection(const shell::AppHandle& app, const std::shared_ptr<settings::SettingsStore>& settings,
                     DetectionHandle& handle);

}  // namespace kelvanto::app
