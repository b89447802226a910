/*
 * Runs refresh_mic_set and audio_activity against fake audio and workspace objects and compares
 * their exact log text and bundle sets. A test loads a process list or an error status into the
 * audio fake, opens a Capture, and only then makes the call whose log it inspects. The workspace
 * fake supplies the bundle id for a process that is known only by its pid.
 */
#include "kelvanto/detect/mic_set.hpp"

#include <gtest/gtest.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/detect/fake_platform.hpp"

namespace kelvanto::detect {
namespace {

using base::log::Capture;
using base::log::Level;

const MicSetFilter kFilter{{"ing.kelvanto.app"}, {}};

// Gives the message logged last by one refresh, or an empty string when nothing was logged.
std::string refresh_line(FakeAudioSystem& audio, FakeWorkspace& workspace) {
  Capture capture;
  refresh_mic_set(audio, workspace, kFilter);
  const auto entries = capture.entries();
  return entries.empty() ? std::string() : entries.back().message;
}

TEST(MicSetTest, RefreshLines) {
  FakeAudioSystem audio;
  FakeWorkspace workspace;
  workspace.set_apps({{"org.example.found", 31, {}}});
  EXPECT_EQ(refresh_line(audio, workspace),
            "refresh_mic_set: processes=0 capturing=0 post_filter=0 candidates=[]");

  // The first two fields are the input and output flags. Seven entries have input true; pids 14
  // (false) and 15 (unreadable) drop out. The filter leaves three distinct ids: us.zoom.xos once
  // for two pids, org.example.found, and ING.kelvanto.app, because the own-app match is
  // case-sensitive.
  audio.set_processes(std::vector<AudioProcess>{
      {true, false, 10, "us.zoom.xos"},
      {true, true, 11, "us.zoom.xos"},
      {true, false, 12, "ing.kelvanto.app"},
      {true, false, 13, ""},            // empty own id, no application
      {true, false, 31, std::nullopt},  // found by its pid
      {true, false, std::nullopt, std::nullopt},
      {false, true, 14, "org.example.player"},
      {std::nullopt, true, 15, "org.example.unreadable"},
      {true, false, 16, "ING.kelvanto.app"},
  });
  // The candidates are listed before the filter, so the own app still appears. A missing pid
  // prints as -1.
  EXPECT_EQ(
      refresh_line(audio, workspace),
      "refresh_mic_set: processes=9 capturing=7 post_filter=3 candidates=["
      "(pid=10, cf=Some(\"us.zoom.xos\"), fallback=None), (pid=11, cf=Some(\"us.zoom.xos\"), fallback=None), "
      "(pid=12, cf=Some(\"ing.kelvanto.app\"), fallback=None), (pid=13, cf=Some(\"\"), fallback=None), "
      "(pid=31, cf=None, fallback=Some(\"org.example.found\")), (pid=-1, cf=None, fallback=None), "
      "(pid=16, cf=Some(\"ING.kelvanto.app\"), fallback=None)]");

  audio.set_processes(std::unexpected(-7));
  Capture capture;
  refresh_mic_set(audio, workspace, kFilter);
  EXPECT_EQ(capture.entries(), (std::vector<base::log::Entry>{
                                   {Level::warn, "watcher", "refresh_mic_set: CoreAudio error status=-7"}}));
}

TEST(MicSetTest, ActivityKeepsOwnAndOutputOnlyProcessesAndLogsAFailureOnce) {
  FakeAudioSystem audio;
  FakeWorkspace workspace;
  audio.set_processes(std::vector<AudioProcess>{
      {true, std::nullopt, 10, "us.zoom.xos"},
      {false, true, 11, "org.example.player"},
      {std::nullopt, true, 12, "org.example.unread"},
      {std::nullopt, std::nullopt, 13, "org.example.nothing"},
      {true, false, 14, "ing.kelvanto.app"},
      {true, false, 15, ""},
  });
  // Carries the last status from call to call, which is how three failures with -1 give one
  // warning.
  AudioStatus last = 0;
  const auto activity = audio_activity(audio, workspace, last);
  EXPECT_EQ(activity.input, (BundleSet{"ing.kelvanto.app", "us.zoom.xos"}));
  EXPECT_EQ(activity.output, (BundleSet{"org.example.player", "org.example.unread"}));

  audio.set_processes(std::unexpected(-1));
  Capture capture;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(audio_activity(audio, workspace, last).input.empty());
  EXPECT_EQ(capture.count(Level::warn, "kelvanto_detect::macos", "audio_activity: CoreAudio error status=-1"),
            1u);
}

}  // namespace
}  // namespace kelvanto::detect
