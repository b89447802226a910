/*
 * Exercises the watcher from start to stop with fake audio and workspace objects, reading what it
 * reports from a channel. A test sets the fake's state first, then fires the listener or pushes a
 * launch, and receives the resulting event with a timeout. The mutex is shared between test and
 * watcher, so a test can hold it to play the part of a running scan.
 */
#include "kelvanto/detect/watcher.hpp"

#include <gtest/gtest.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/detect/fake_platform.hpp"

namespace kelvanto::detect {
namespace {

using namespace std::chrono_literals;
using base::log::Capture;
using base::log::Level;

struct WatcherTest : ::testing::Test {
  // The default member initialisers below run before this body, so lock, audio and workspace
  // already exist when they are copied into the shared state.
  WatcherTest() {
    auto [sender, receiver] = base::make_channel<DetectEvent>();
    events.emplace(std::move(receiver));
    shared = std::make_shared<WatcherShared>(
        WatcherShared{std::move(sender), {{"ing.kelvanto.app"}, {}}, lock, audio, workspace, nullptr});
  }

  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  // Optional because the receiver only comes into being with the channel, inside the constructor
  // body.
  std::optional<base::Receiver<DetectEvent>> events;
  std::shared_ptr<WatcherShared> shared;
};

TEST_F(WatcherTest, ListenerRefreshesWhenRunningAndSkipsWhileAScanRuns) {
  auto watcher = Watcher::start(shared, 7);
  ASSERT_TRUE(watcher.has_value());
  EXPECT_EQ(audio->watched_device(), 7u);
  audio->set_processes(std::vector<AudioProcess>{{true, false, 10, "us.zoom.xos"}});

  Capture capture;
  audio->set_running(true);
  ASSERT_TRUE(audio->fire_listener());
  EXPECT_EQ(events->recv_for(10s), DetectEvent(MicActivityChanged{true}));
  // Checked without waiting, so the refresh has to log its line before the event is sent.
  EXPECT_TRUE(capture.contains(Level::info, "watcher", "post_filter=1"));

  // A failed read counts as stopped, and nothing is logged.
  capture.clear();
  audio->set_running(std::unexpected(-3));
  ASSERT_TRUE(audio->fire_listener());
  EXPECT_EQ(events->recv_for(10s), DetectEvent(MicActivityChanged{false}));
  EXPECT_TRUE(capture.entries().empty());

  {
    // While the loop scans, a notification is dropped: the launch seen after it comes alone.
    std::lock_guard scanning(*lock);
    audio->set_running(true);
    capture.clear();
    ASSERT_TRUE(audio->fire_listener());
    // Events arrive in order: had the notification been handled, MicActivityChanged would be
    // received first.
    workspace->push_launch({"us.zoom.xos", 42});
    EXPECT_EQ(events->recv_for(10s), DetectEvent(AppLaunched{"us.zoom.xos", 42}));
    EXPECT_TRUE(capture.entries().empty());
  }

  (*watcher)->stop();
  EXPECT_FALSE(audio->has_listener());
  // The error is empty rather than a closed channel, as the fixture's shared state still holds the
  // sender.
  EXPECT_EQ(events->try_recv(), std::unexpected(base::RecvError::empty));
}

TEST_F(WatcherTest, AFailedListenerEndsTheThreadWithoutAHandshake) {
  // Must be set before start. The caller gets only a general ThreadStart error; the status -50
  // appears in the log alone.
  audio->set_listener_status(-50);
  Capture capture;
  const auto watcher = Watcher::start(shared, 7);
  ASSERT_FALSE(watcher.has_value());
  EXPECT_EQ(debug_text(watcher.error()), "ThreadStart(\"watcher thread aborted at startup\")");
  EXPECT_TRUE(capture.contains(Level::warn, "kelvanto_detect::macos",
                               "AudioObjectAddPropertyListener failed: status=-50"));
}

TEST(DetectEventTest, DebugTexts) {
  EXPECT_EQ(debug_text(DetectEvent(MicActivityChanged{true})), "MicActivityChanged(true)");
  EXPECT_EQ(debug_text(DetectEvent(AppLaunched{std::nullopt, -1})),
            "AppLaunched { bundle_id: None, pid: -1 }");
  EXPECT_EQ(debug_text(DetectEvent(AppLaunched{"a\nb", 3})),
            "AppLaunched { bundle_id: Some(\"a\\nb\"), pid: 3 }");
  EXPECT_EQ(debug_text(DetectEvent(WillSleep{})), "WillSleep");
  EXPECT_EQ(debug_text(WatcherStartError{WatcherStartError::Kind::CoreAudio, -1, {}}), "CoreAudio(-1)");
}

}  // namespace
}  // namespace kelvanto::detect
