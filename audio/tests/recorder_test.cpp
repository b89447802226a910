/*
 * Drives a Recorder from start to stop, with ScriptedSources in place of the microphone and the
 * system-audio lane, a fake clock for the dates and a temp directory for the output. A test sets
 * the scripts before start, pushes float runs through deliver, then calls stop, which yields a
 * CaptureSummary. The finished file is then decoded or its header bytes and size are read. Tests
 * that compare lane counts or peaks call wait_for_mixer before stop. Faults come from scripted
 * errors, a throwing live sink and a process file-size limit, and the last test hands the Recorder
 * no sources at all.
 */
#include "kelvanto/audio/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "audio_test_support.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
using testing::ScriptedSources;
const std::string kRecorderTarget = "kelvanto_audio::recorder";

base::UtcInstant at(const char* text) {
  // The parse result is dereferenced unchecked, so text has to be valid RFC 3339.
  return *base::parse_rfc3339(text);
}

// Member order matters here: the sources and the clock exist before the recorder built from them,
// and dir, declared first, is destroyed last, so a recorder that finishes its file while being
// destroyed still has its directory.
struct RecorderFixture {
  RecorderFixture() : sources(std::make_shared<ScriptedSources>()), recorder(sources, clock) {}

  CaptureStarted start(RecorderOptions options = {}, const char* name = "audio.flac") {
    auto started = recorder.start(dir / name, options);
    // The error is streamed in the failing branch alone, so error() is not called on a good
    // result. A failed start marks the test as failed and returns an empty CaptureStarted instead
    // of aborting.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    return started.value_or(CaptureStarted{});
  }
  CaptureSummary stop() {
    auto summary = recorder.stop();
    EXPECT_TRUE(summary.has_value()) << summary.error().message();
    return summary.value_or(CaptureSummary{});
  }

  // The stop reads the health as it stands; let the mixer catch up with what was delivered.
  void wait_for_mixer(std::uint64_t mic_samples, std::uint64_t system_samples) {
    // Called while a capture is running, since health() is dereferenced. The counts are samples as
    // delivered, before resampling or downmixing. After 1000 polls of 2 ms, about two seconds, it
    // gives up without an error and leaves the shortfall to the caller's own expectations.
    const auto& health = *recorder.health();
    for (int i = 0; i < 1000; ++i) {
      if (health.mic.samples.load() >= mic_samples && health.system.samples.load() >= system_samples) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  base::TempDir dir;
  base::FakeClock clock{at("2025-03-14T09:15:02.7Z")};
  std::shared_ptr<ScriptedSources> sources;
  Recorder recorder;
};

TEST(RecorderTest, RecordsBothLanesIntoOneFlacFile) {
  RecorderFixture f;
  f.sources->mic_script = {"USB Mic", SourceFormat{48000, 2}};
  f.sources->mic_script.fell_back = true;
  std::vector<std::vector<float>> live;
  f.recorder.set_live_sink([&](std::span<const float> mono) { live.emplace_back(mono.begin(), mono.end()); });

  const CaptureStarted started = f.start({"Desk Mic", true}, "nested/deeper/audio.flac");
  EXPECT_EQ(started.capture_id, "20250314T091502");
  // The label is built from the device that was really opened, while the requested name is
  // reported separately, so a fallback stays visible to the caller.
  EXPECT_EQ(started.source, "USB Mic + system audio (monitor of the default output)");
  EXPECT_EQ(started.requested_mic_device_id, "Desk Mic");
  EXPECT_EQ(f.sources->requested_device, "Desk Mic");
  EXPECT_TRUE(started.mic_fell_back_to_default);
  EXPECT_TRUE(started.system_audio);
  EXPECT_EQ(started.format, kRecordingFormat);
  EXPECT_EQ(started.started_at, at("2025-03-14T09:15:02.7Z"));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "nested" / "deeper"));

  auto status = f.recorder.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->capture_id, "20250314T091502");
  EXPECT_TRUE(status->system_audio);
  EXPECT_EQ(status->source, started.source);

  // One second of both lanes in 10 ms runs.
  const auto mic = testing::sine(440, 48000, 48000, 0.5f, 2);
  const auto system = testing::sine(300, 16000, 16000, 0.25f);
  // A 10 ms run is 480 frames at 48 kHz, so 960 interleaved stereo samples for the mic, and 160
  // mono samples at 16 kHz for the system lane. A hundred runs give the 96000 and 16000 samples
  // waited for below.
  for (int i = 0; i < 100; ++i) {
    f.sources->mic->deliver(std::span(mic).subspan(i * 960, 960));
    f.sources->system->deliver(std::span(system).subspan(i * 160, 160));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No call moves the fake clock, which supplied started_at, yet the elapsed time has to cover the
  // 20 ms really slept, so it is measured separately from that clock.
  EXPECT_GE(f.recorder.status()->elapsed_ms, 20u);
  f.wait_for_mixer(96000, 16000);

  const CaptureSummary summary = f.stop();
  EXPECT_FALSE(summary.capture_fault.has_value());
  EXPECT_EQ(summary.capture_id, "20250314T091502");
  EXPECT_EQ(summary.path, f.dir / "nested/deeper/audio.flac");
  EXPECT_EQ(summary.lane_health.mic.samples, 96000u);
  ASSERT_TRUE(summary.lane_health.system.has_value());
  EXPECT_EQ(summary.lane_health.system->samples, 16000u);
  EXPECT_TRUE(summary.lane_health.mic.ever_audible);
  EXPECT_GE(summary.duration_ms, 20u);
  EXPECT_FALSE(f.recorder.status().has_value());

  const auto decoded = testing::decode_flac(summary.path);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.sample_rate, 16000u);
  EXPECT_EQ(decoded.channels, 2u);
  EXPECT_EQ(decoded.samples.size(), summary.samples_written);
  EXPECT_EQ(summary.samples_written, 2u * 16000);  // the longer lane decides, the other is filled
  testing::expect_flac_verifies(summary.path);
  // The live sink gets one mono sample per recorded frame: 16000 for the second of audio, half of
  // the 32000 stereo samples in the file. How they are split into stretches is left open.
  std::size_t live_samples = 0;
  for (const auto& stretch : live) live_samples += stretch.size();
  EXPECT_EQ(live_samples, 16000u);
}

TEST(RecorderTest, StartTwiceAndStopIdle) {
  RecorderFixture f;
  EXPECT_EQ(f.recorder.stop().error().message(), "not capturing");
  f.start();
  // The refused second start must leave the running capture untouched, which the delivery and the
  // stop that follow confirm.
  EXPECT_EQ(f.recorder.start(f.dir / "other.flac", {}).error().message(), "already capturing");
  f.sources->mic->deliver(std::vector<float>(1600, 0.5f));
  const CaptureSummary summary = f.stop();
  // One lane alone still gives a stereo file: 1600 mono samples become 1600 frames, or 3200
  // samples. There is no wait before stop, so stop itself has to drain what was delivered.
  EXPECT_EQ(summary.samples_written, 3200u);
  EXPECT_FALSE(f.recorder.stop().has_value());
}

// A capture without audio is still a successful stop: the summary comes back with NoSamples as its
// fault, and the file stays behind as a bare 44-byte WAV header. The system lane's health is
// absent, not zeroed, because that lane was not asked for.
TEST(RecorderTest, StopWithoutAudioReportsNoSamples) {
  RecorderFixture f;
  log::Capture logs;
  const CaptureStarted started = f.start({}, "audio.wav");
  EXPECT_EQ(started.source, "Scripted Mic");
  EXPECT_TRUE(logs.contains(log::Level::info, kRecorderTarget,
                            "started capture 20250314T091502 (16000 Hz, 2 ch) -> "));
  const CaptureSummary summary = f.stop();
  EXPECT_EQ(summary.capture_fault, CaptureIssue::no_samples());
  EXPECT_EQ(summary.samples_written, 0u);
  EXPECT_FALSE(summary.lane_health.system.has_value());
  EXPECT_TRUE(
      logs.contains(log::Level::error, kRecorderTarget,
                    "KVT-994: capture 20250314T091502 did not complete cleanly: NoSamples (0 samples, "));
  EXPECT_FALSE(logs.contains(log::Level::info, kRecorderTarget, "lane health"));
  EXPECT_EQ(std::filesystem::file_size(summary.path), 44u);
}

// The system lane delivers 1600 zeros, so it is silent but not missing, and that combination with
// an audible mic triggers the warning. The script sets the mic's name through name_after_start, so
// the label in CaptureStarted has to be read once the mic is running.
TEST(RecorderTest, DefaultMicLabelAndSilentSystemLaneWarning) {
  RecorderFixture f;
  f.sources->mic_script.name_after_start = "default input";
  log::Capture logs;
  EXPECT_EQ(f.start({std::nullopt, true}).source,
            "default input + system audio (monitor of the default output)");
  f.sources->mic->deliver(std::vector<float>(1600, 0.5f));
  f.sources->system->deliver(std::vector<float>(1600, 0.0f));
  f.wait_for_mixer(1600, 1600);
  f.stop();
  EXPECT_TRUE(logs.contains(log::Level::info, kRecorderTarget,
                            "lane health: mic peak=0.2500 audible=true | system peak=0.0000 audible=false"));
  EXPECT_TRUE(logs.contains(
      log::Level::warn, kRecorderTarget,
      "system-loopback lane was silent for the entire capture 20250314T091502 while the mic was "
      "active"));
}

// The same route is present in both captures, but it is reported when system audio is recorded
// too. The second start reuses the first one's file name, so an existing recording does not block
// it.
TEST(RecorderTest, RiskyRouteIsReportedAtStart) {
  RecorderFixture f;
  f.sources->route = OutputRoute{"AirPods", "Bluetooth"};
  log::Capture logs;
  EXPECT_EQ(f.start({std::nullopt, false}).system_output_route_warning, std::nullopt);
  f.stop();
  EXPECT_EQ(f.start({std::nullopt, true}).system_output_route_warning, (OutputRoute{"AirPods", "Bluetooth"}));
  EXPECT_TRUE(logs.contains(log::Level::warn, kRecorderTarget,
                            "with system audio on a risky output route 'AirPods' (transport=Bluetooth)"));
  f.stop();
}

// Each case breaks a different stage of start: opening a lane, building the resampler, or creating
// the file. By the later stages sources may already be running, so start has to undo them before
// it returns the error.
TEST(RecorderTest, FailedStartsLeaveTheRecorderIdleWithSourcesStopped) {
  struct Case {
    const char* what;
    std::function<void(ScriptedSources&)> script;
    bool system;
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"mic fails",
       [](ScriptedSources& s) { s.mic_script.start_error = CaptureError::no_default_input_device(); }, false,
       "a.flac", "no default input device available"},
      {"system fails",
       [](ScriptedSources& s) {
         s.system_script.start_error = CaptureError::system_audio_setup("SCK: denied");
       },
       true, "a.flac", "system audio setup failed: SCK: denied"},
      {"rate zero",
       [](ScriptedSources& s) {
         s.mic_script.format = {0, 1};
       },
       true, "a.flac", "mixer error: resampler init: invalid rates 0->16000"},
      {"file cannot be made", [](ScriptedSources&) {}, true, "",
       "writer error: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    RecorderFixture f;
    c.script(*f.sources);
    // A case without a file name aims the recording at the temp directory itself, which provokes
    // the "Is a directory" error.
    auto started = f.recorder.start(*c.path ? f.dir / c.path : f.dir.path(), {std::nullopt, c.system});
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().message(), c.error) << c.what;
    EXPECT_FALSE(f.recorder.status().has_value()) << c.what;
    for (const auto& events : {f.sources->mic_events, f.sources->system_events}) {
      // A lane that start did not reach may have no events or not be started, and then there is
      // nothing to stop.
      if (events && events->started) {
        EXPECT_TRUE(events->stop_called) << c.what;
      }
    }
    // A later start works.
    c.script(*f.sources);
    // Fresh scripts clear the injected failure, so the same recorder object is tried again and not
    // a new one.
    f.sources->mic_script = {};
    f.sources->system_script = {std::string(kSystemAudioLabel), SourceFormat{16000, 1}};
    EXPECT_TRUE(f.recorder.start(f.dir / "b.flac", {}).has_value()) << c.what;
  }
}

// An error from stopping the mic becomes the summary's fault but must not cut the shutdown short:
// the system lane is still stopped and released, and the file is finalised. The two 8000-sample
// lanes overlap, giving 8000 stereo frames, or 16000 samples.
TEST(RecorderTest, MicThatFailsToStopStillGivesASummaryAndAFinishedFile) {
  RecorderFixture f;
  f.sources->mic_script.stop_error = CaptureError::stream("device vanished");
  log::Capture logs;
  f.start({std::nullopt, true});
  f.sources->system->deliver(std::vector<float>(8000, 0.1f));
  f.sources->mic->deliver(std::vector<float>(8000, 0.3f));
  const CaptureSummary summary = f.stop();
  EXPECT_TRUE(f.sources->system_events->stop_called);
  EXPECT_TRUE(f.sources->system_events->released);
  EXPECT_EQ(summary.capture_fault, CaptureIssue::mixer_worker_fault("stream error: device vanished"));
  EXPECT_EQ(summary.samples_written, 16000u);
  testing::expect_flac_verifies(summary.path);
  EXPECT_TRUE(logs.contains(
      log::Level::error, kRecorderTarget,
      "did not complete cleanly: MixerWorkerFault { detail: \"stream error: device vanished\" }"));
  EXPECT_FALSE(f.recorder.status().has_value());
}

TEST(RecorderTest, SystemStopFailureOnlyWarns) {
  RecorderFixture f;
  f.sources->system_script.stop_error = CaptureError::system_audio_setup("SCK stop: timed out after 30 s");
  log::Capture logs;
  f.start({std::nullopt, true});
  // Some mic audio is needed, or the summary would carry the NoSamples fault and hide that a
  // system stop error is merely logged.
  f.sources->mic->deliver(std::vector<float>(100, 0.3f));
  const CaptureSummary summary = f.stop();
  EXPECT_FALSE(summary.capture_fault.has_value());
  EXPECT_TRUE(
      logs.contains(log::Level::warn, kRecorderTarget,
                    "system audio stop failed: system audio setup failed: SCK stop: timed out after 30 s"));
}

TEST(RecorderTest, MixerThatDiesIsReportedAsAFault) {
  RecorderFixture f;
  // The exception is raised inside the mixer's thread, where it must end that worker without
  // ending the process. Stop then reports the dead worker as a fault.
  f.recorder.set_live_sink([](std::span<const float>) { throw std::runtime_error("consumer broke"); });
  f.start({}, "audio.wav");
  f.sources->mic->deliver(std::vector<float>(100, 0.3f));
  const CaptureSummary summary = f.stop();
  EXPECT_EQ(summary.capture_fault, CaptureIssue::mixer_worker_fault("writer error: mixer thread panicked"));
  // The WAV sink's own clean-up still leaves a readable file.
  EXPECT_EQ(testing::le32(testing::read_bytes(summary.path), 4), 36u);
  // A running capture keeps the sink it started with; the next start takes the new one.
  f.recorder.set_live_sink(std::nullopt);
  f.start({}, "next.wav");
  f.sources->mic->deliver(std::vector<float>(100, 0.3f));
  EXPECT_FALSE(f.stop().capture_fault.has_value());
}

TEST(RecorderTest, WriteFailureMidRecordingIsAFaultWithWhatTheFileHolds) {
  RecorderFixture f;
  f.start();
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit is lowered after start, so the file and its 42-byte header already exist. SIGXFSZ
  // has to be ignored, because its default action would kill the process instead of letting the
  // write fail with error 27.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit low = saved;
  // Lowering just the soft limit allows an unprivileged process to raise it again. It is restored
  // before the assertions, so an early return cannot leave later tests limited.
  low.rlim_cur = 42;
  ::setrlimit(RLIMIT_FSIZE, &low);
  f.sources->mic->deliver(testing::sine(200, 16000, 3 * 4096, 0.5f));
  const auto summary = f.recorder.stop();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->capture_fault, CaptureIssue::mixer_worker_fault("io: File too large (os error 27)"));
  EXPECT_EQ(std::filesystem::file_size(summary->path), 42u);
}

// Destruction without stop has to finalise the recording too. The 5000 comes from the total in the
// FLAC header, which is filled in when the file is finalised, so decodable frames alone would not
// satisfy it.
TEST(RecorderTest, RecorderDestroyedWhileRecordingLeavesAFinishedFile) {
  base::TempDir dir;
  auto sources = std::make_shared<ScriptedSources>();
  {
    Recorder recorder(sources);
    ASSERT_TRUE(recorder.start(dir / "audio.flac", {}).has_value());
    sources->mic->deliver(std::vector<float>(5000, 0.25f));
  }
  // The mixer saw its channel close once the sources and the recorder's sender were gone.
  EXPECT_EQ(testing::decode_flac(dir / "audio.flac").total_samples, 5000u);
}

}  // namespace
}  // namespace kelvanto::audio

namespace kelvanto::audio {
namespace {

TEST(RecorderTest, WithoutAudioDevicesAStartFailsCleanly) {
  base::TempDir dir;
  Recorder recorder;
  // Both lanes are requested, but the missing microphone decides the error, and no file may be
  // left at the path.
  auto started = recorder.start(dir / "audio.flac", {std::nullopt, true});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "no default input device available");
  EXPECT_FALSE(recorder.status().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "audio.flac"));
}

}  // namespace
}  // namespace kelvanto::audio
