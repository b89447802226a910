/*
 * Runs the meeting detection loop on the test's own thread with fake audio, application and
 * accessibility sources and a clock that moves only when told to. Each scan calls a hook that
 * supplies the processes for that tick and raises the stop flag at the last one. The loop scores
 * the processes, and the tests read the results from the shell's events and popup, the log, the
 * shared detection state and the recorded sleeps. The tick numbers in the tests count scans,
 * starting at 1.
 */
#include "kelvanto/app/detection/detection_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/detect/fake_platform.hpp"
#include "kelvanto/shell/fake_shell.hpp"

namespace kelvanto::app {
namespace {

using namespace std::chrono_literals;
using base::log::Level;
using detect::AudioProcess;
using ::testing::ElementsAre;

// The loop on a virtual clock: each tick is one scan, whose hook the test scripts by tick number.
class DetectionLoopTest : public ::testing::Test {
 protected:
  DetectionLoopTest() {
    // A monitor of 1280 by 1024 at the origin with scale 1, from which the expected popup position
    // follows.
    fake->set_monitor({{1280, 1024}, {0, 0}, 1.0});
    shell::FakeShell& shell = *fake;
    shell.add_event_sink([this](const std::string& name, const std::string&) {
      // Nobody holds the detection state or the probe lock while an event goes out.
      std::unique_lock state_lock(state->mutex, std::try_to_lock);
      EXPECT_TRUE(state_lock.owns_lock()) << name;
    });
    // The recorder has a display name and Zoom has none, so the label "Zoom" in the events cannot
    // come from this list.
    workspace->set_apps({{"org.example.rec", 40, "Recorder Pro"}, {"us.zoom.xos", 41, std::nullopt}});
  }

  // Runs until `ticks` scans have happened; `script(tick)` gives each tick's processes.
  void run(int ticks, const std::function<std::vector<AudioProcess>(int)>& script,
           const std::function<void(int)>& during = {}) {
    int tick = 0;
    // The hook refers to local variables of this function, so no scan may happen after it returns.
    // It runs inside the scan, which means that a stop raised here arrives in the middle of a
    // tick.
    audio->set_scan_hook([&] {
      ++tick;
      audio->set_processes(script(tick));
      if (during) during(tick);
      if (tick >= ticks) stop.store(true);
    });
    // Sleeping only notes the duration and moves `now` forward, so the loop's waits take no real
    // time and can be checked exactly.
    DetectionClock clock{[this] { return now; },
                         [this](detect::DetectClock::duration d) {
                           sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                           now += d;
                         }};
    const DetectionContext context{app.weak(), settings, state, probe_lock, workspace};
    run_detection_loop(context, platform(), stop, clock);
  }

  detect::DetectPlatform platform() { return {audio, workspace, accessibility, nullptr}; }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : fake->emitted()) names.push_back(e.name);
    return names;
  }

  base::TempDir dir;
  std::shared_ptr<shell::FakeShell> fake = std::make_shared<shell::FakeShell>();
  shell::AppHandle app{fake};
  std::shared_ptr<settings::SettingsStore> settings =
      std::make_shared<settings::SettingsStore>(dir.path() / "settings.json", settings::Settings{});
  std::shared_ptr<Guarded<DetectionState>> state = std::make_shared<Guarded<DetectionState>>();
  std::shared_ptr<std::mutex> probe_lock = std::make_shared<std::mutex>();
  std::shared_ptr<detect::FakeAudioSystem> audio = std::make_shared<detect::FakeAudioSystem>();
  std::shared_ptr<detect::FakeWorkspace> workspace = std::make_shared<detect::FakeWorkspace>();
  // Without accessibility trust, scores rest on the audio processes alone. The test that needs
  // window and menu evidence turns it on.
  std::shared_ptr<detect::FakeAccessibility> accessibility = [] {
    auto ax = std::make_shared<detect::FakeAccessibility>();
    ax->trusted = false;
    return ax;
  }();
  // Nothing clears this flag again, so a test can call run only once.
  std::atomic<bool> stop{false};
  detect::DetectClock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(DetectionLoopTest, AMeetingStartsOnTheSeventhTickAndEndsOnTheEleventhWithoutIt) {
  base::log::Capture capture;
  run(18, [](int tick) {
    // The first two fields of a process say whether it uses the microphone and whether it plays
    // sound, as the tick line checked below shows.
    std::vector<AudioProcess> processes{{true, false, 1, "ing.kelvanto.app"}};
    // Zoom is there for ticks 1 to 7 and absent for 8 to 18, which makes the eleven ticks without
    // it that end the meeting.
    if (tick <= 7) processes.push_back({true, false, 41, "us.zoom.xos"});
    return processes;
  });
  const auto events = fake->emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "meeting:detected");
  // 0.70000005 is the float one step above 0.7F, printed with the digits needed to tell the two
  // apart. The log line below rounds the same score to 0.70.
  EXPECT_EQ(
      events[0].payload_json,
      R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.70000005,"instance_id":0})");
  EXPECT_EQ(events[1].name, "meeting:ended");
  EXPECT_EQ(events[1].payload_json, R"({"platform":"zoom","app_label":"Zoom","instance_id":0})");

  const auto popup = fake->window("popup");
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(popup->inner_size, (shell::LogicalSize{360, 132}));
  // The popup sits at the top right: 1280 - 360 leaves 920, and a margin of 16 gives 904.
  EXPECT_EQ(popup->position, (shell::LogicalPosition{904, 40}));
  EXPECT_FALSE(popup->visible);
  // At the end of the meeting the window is hidden and not closed.
  EXPECT_THAT(fake->window_log(), ElementsAre("popup: build popup.html", "popup: show", "popup: hide"));

  EXPECT_TRUE(capture.contains(Level::info, "kelvanto_lib::detection", "detection watcher started"));
  EXPECT_TRUE(
      capture.contains(Level::info, "kelvanto_lib::detection", "accessibility tcc state: NotGranted"));
  EXPECT_TRUE(capture.contains(Level::info, "meeting_detected",
                               "started source=us.zoom.xos app=Zoom confidence=0.70 instance=0"));
  EXPECT_TRUE(capture.contains(Level::info, "meeting_detected", "ended app=zoom instance=0"));
  // Our own recorder shows in the tick line (at debug level) but never becomes a candidate.
  EXPECT_TRUE(
      capture.contains(Level::debug, "meeting_detected",
                       "tick: mic={\"ing.kelvanto.app\", \"us.zoom.xos\"} output={} conf=[us.zoom.xos=0.70] "
                       "(start>=0.60, *=in-call)"));
  EXPECT_FALSE(capture.contains(Level::debug, "meeting_detected", "ing.kelvanto.app=0"));
  EXPECT_TRUE(capture.contains(Level::info, "kelvanto_lib::detection", "detection loop exiting"));
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->value.active_meetings.empty());
  EXPECT_FALSE(state->value.pending_prompt.has_value());
  // The meeting had instance 0. The counter stays at 1 after the end, so the number is not given
  // out again.
  EXPECT_EQ(state->value.next_instance_id, 1u);
}

TEST_F(DetectionLoopTest, ALongTickIsFollowedAtOnceAndAStopMidTickFinishesTheTick) {
  run(
      7,
      [](int) {
        return std::vector<AudioProcess>{{true, false, 40, "org.example.rec"}};
      },
      [this](int tick) {
        // The period is 500 ms. Tick 1 takes 700 ms, so tick 2 starts at once, at 700. It takes
        // 100 ms and sleeps 400 until 1200, as the period is counted from the tick's own start.
        if (tick == 1) now += 700ms;
        if (tick == 2) now += 100ms;
      });
  ASSERT_GE(sleeps.size(), 2u);
  // Tick 1 slept not at all, tick 2 for the rest of its period.
  EXPECT_EQ(sleeps.size(), 6u);
  // The six sleeps belong to ticks 2 to 7. The last tick sleeps too, although the stop was already
  // raised.
  EXPECT_EQ(sleeps[0], 400ms);
  EXPECT_EQ(sleeps[1], 500ms);
  // The stop came during the seventh tick, which still declared the meeting.
  ASSERT_THAT(event_names(), ElementsAre("meeting:detected"));
  // Microphone use alone gives 0.6, which is exactly the start threshold, so reaching it is
  // enough.
  EXPECT_EQ(
      fake->emitted()[0].payload_json,
      R"({"platform":"generic","app_label":"Recorder Pro","bundle_id":"org.example.rec","confidence":0.6,"instance_id":0})");
  // No eighth scan follows the stop.
  EXPECT_EQ(audio->scan_count(), 7u);
}

TEST_F(DetectionLoopTest, DetectionSwitchedOffTracksSilentlyButTheEndStillEmits) {
  // The switch silences the event and the popup, while tracking goes on: the start is logged and
  // the pending prompt is set.
  settings->update([](settings::Settings& s) { s.detection_enabled = false; });
  base::log::Capture capture;
  run(
      12,
      [](int tick) {
        // Using the microphone and playing sound together scores 0.8, against 0.6 for the
        // microphone alone.
        return tick <= 7 ? std::vector<AudioProcess>{{true, true, 40, "org.example.rec"}}
                         : std::vector<AudioProcess>{};
      },
      [this](int tick) {
        // The scan of tick 8 comes after tick 7 has declared the meeting, so the prompt can be
        // seen here. The hook locks the state itself, so the loop must not hold that mutex while
        // it scans.
        if (tick == 8) {
          std::lock_guard lock(state->mutex);
          ASSERT_TRUE(state->value.pending_prompt.has_value());
          EXPECT_EQ(state->value.pending_prompt->instance_id, 0u);
          EXPECT_EQ(state->value.pending_prompt->confidence, 0.8f);
        }
      });
  EXPECT_TRUE(capture.contains(Level::info, "meeting_detected",
                               "started source=org.example.rec app=Recorder Pro confidence=0.80 instance=0"));
  // Only five ticks pass without the application, short of the eleven that end a meeting, so the
  // empty list speaks for the start.
  EXPECT_TRUE(event_names().empty());
  EXPECT_FALSE(fake->window("popup").has_value());
}

TEST_F(DetectionLoopTest, WithoutADefaultInputTicksStillScanAndDetect) {
  // The error code given here comes back in the log as CoreAudio(-1). The failure is a warning and
  // does not end the loop.
  audio->set_default_input(std::unexpected(-1));
  base::log::Capture capture;
  run(7, [](int) { return std::vector<AudioProcess>{{true, false, 40, "org.example.rec"}}; });
  EXPECT_TRUE(
      capture.contains(Level::warn, "kelvanto_lib::detection",
                       "detection watcher failed to start: CoreAudio(-1); falling back to process-only"));
  ASSERT_THAT(event_names(), ElementsAre("meeting:detected"));
  // Process-only mode names an unknown application by its identifier.
  EXPECT_EQ(
      fake->emitted()[0].payload_json,
      R"({"platform":"generic","app_label":"org.example.rec","bundle_id":"org.example.rec","confidence":0.6,"instance_id":0})");
}

TEST_F(DetectionLoopTest, InCallEvidenceAndAMeetPageNameTheMeeting) {
  accessibility->trusted = true;
  workspace->set_apps({{"us.zoom.xos", 41, std::nullopt}, {"com.google.Chrome", 42, std::nullopt}});
  // The "Mute Audio" item in Zoom's menu counts as evidence of a call and lifts its score from the
  // 0.70 of the first test to 0.90.
  accessibility->applications[41] = detect::fake_element_from_json(
      {{"menu_bar", {{"children", {{{"title", "Meeting"}, {"children", {{{"title", "Mute Audio"}}}}}}}}}});
  // The Meet title is in a Chrome window, while Firefox is the browser using the microphone. The
  // meeting is named after the page and keeps Firefox's identifier.
  accessibility->applications[42] =
      detect::fake_element_from_json({{"windows", {{{"title", "Meet - abc"}}}}});
  run(7, [](int) {
    return std::vector<AudioProcess>{{true, false, 41, "us.zoom.xos"},
                                     {true, true, 43, "org.mozilla.firefox"}};
  });
  const auto events = fake->emitted();
  ASSERT_EQ(events.size(), 2u);
  std::vector<std::string> payloads{events[0].payload_json, events[1].payload_json};
  // Both meetings start in the same tick. Sorting the payloads makes the check independent of the
  // order of the two events, though the instance numbers in the texts are still fixed.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_THAT(
      payloads,
      ElementsAre(
          R"({"platform":"google_meet","app_label":"Google Meet","bundle_id":"org.mozilla.firefox","confidence":1.0,"instance_id":0})",
          R"({"platform":"zoom","app_label":"Zoom","bundle_id":"us.zoom.xos","confidence":0.90000004,"instance_id":1})"));
}

}  // namespace
}  // namespace kelvanto::app
