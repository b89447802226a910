// Runs under run-with-pulseaudio.sh: a null sink "Null_Output" as default output and the virtual
// source "Virtual_Microphone" over its monitor as default input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "../audio_test_support.hpp"
#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/audio/lane_resampler.hpp"
#include "kelvanto/audio/mixer.hpp"
#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
using testing::run_program;
using namespace std::chrono_literals;

// The result is on the 16-bit scale, so the tests' limits of 300 and 10 are out of 32767. A
// channel without samples gives 0 instead of a division by zero.
double channel_rms(const std::vector<std::int16_t>& interleaved, unsigned channel) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < interleaved.size(); i += 2, ++n)
    sum += double(interleaved[i]) * interleaved[i];
  return n ? std::sqrt(sum / n) : 0;
}

std::size_t pactl_input_sources() {
  std::istringstream lines(run_program({"pactl", "list", "short", "sources"}).output);
  std::size_t count = 0;
  // Adds 1 for each line without ".monitor". The server lists the monitor of every sink as a
  // source too, and those are not input devices.
  for (std::string line; std::getline(lines, line);) count += line.find(".monitor") == std::string::npos;
  return count;
}

TEST(PulseAudioTest, ListsTheVirtualSourceAndWarnsOfTheNullSink) {
  auto hosts = pulse_audio_hosts();
  auto devices = enumerate_input_devices(*hosts.devices);
  ASSERT_TRUE(devices.has_value()) << devices.error().message();
  // ElementsAre allows no further entry, so a sink monitor in the list would fail here. The last
  // field is true for the default input.
  EXPECT_THAT(*devices,
              ::testing::ElementsAre(InputDeviceInfo{"Virtual_Microphone", "Virtual_Microphone", true}));
  EXPECT_EQ(devices->size(), pactl_input_sources());
  // The null sink is the default output and is reported as a risky route of the kind "virtual".
  EXPECT_EQ(risky_output_route(*hosts.devices), (OutputRoute{"Null_Output", "virtual"}));
}

TEST(PulseAudioTest, RecordsPlayedSpeechOnBothLanes) {
  base::TempDir dir;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(
      run_program({"espeak-ng", "-w", speech.string(), "The quarterly numbers look good, let us ship it."})
          .exit_code,
      0);
  auto hosts = pulse_audio_hosts();
  Recorder recorder(host_capture_sources(hosts.devices, hosts.system));
  const auto file = dir.path() / "meeting.flac";
  auto started = recorder.start(file, {.mic_device_id = "Virtual_Microphone", .system_audio = true});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The requested microphone is also the default input, so a fallback would record the same sound;
  // only this flag tells the two apart.
  EXPECT_FALSE(started->mic_fell_back_to_default);
  EXPECT_EQ(started->source, "Virtual_Microphone + system audio (monitor of the default output)");
  // One playback feeds both lanes: the virtual microphone takes its sound from the null sink's
  // monitor, and the system lane records the monitor of the default output.
  EXPECT_EQ(run_program({"paplay", "--device=kelvanto_null", speech.string()}).exit_code, 0);
  // Leaves time for the last captured audio to reach the recorder before the stop.
  std::this_thread::sleep_for(300ms);
  auto summary = recorder.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->capture_fault, std::nullopt);
  testing::expect_flac_verifies(file);
  const auto decoded = testing::decode_flac(file);
  ASSERT_TRUE(decoded.ok);
  EXPECT_GT(channel_rms(decoded.samples, 0), 300.0) << "microphone lane";
  EXPECT_GT(channel_rms(decoded.samples, 1), 300.0) << "system lane";
}

// Loads a module with pactl; unloads it at the end unless the test already did.
struct Module {
  // pactl prints the index of the new module. The first line of its output is kept as the id,
  // which is what unload-module needs later.
  explicit Module(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"pactl", "load-module"});
    auto loaded = run_program(argv);
    EXPECT_EQ(loaded.exit_code, 0);
    id = loaded.output.substr(0, loaded.output.find('\n'));
  }
  ~Module() { unload(); }
  void unload() {
    if (!id.empty()) run_program({"pactl", "unload-module", id});
    // Clearing the id makes a second call do nothing, so the destructor does not unload again
    // after a test has called unload() itself.
    id.clear();
  }
  std::string id;
};

TEST(PulseAudioTest, SpeechPlayedElsewhereLeavesTheSystemLaneSilent) {
  base::TempDir dir;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(
      run_program({"espeak-ng", "-w", speech.string(), "Nobody hears this on the default sink."}).exit_code,
      0);
  Module other({"module-null-sink", "sink_name=kelvanto_other"});
  // Reads the monitor of the sink above, so it is declared after it: destruction runs in reverse
  // and unloads the source before its master.
  Module mic({"module-remap-source", "source_name=kelvanto_other_mic", "master=kelvanto_other.monitor",
              "source_properties=device.description=Other_Microphone"});
  log::Capture logs;
  auto hosts = pulse_audio_hosts();
  Recorder recorder(host_capture_sources(hosts.devices, hosts.system));
  const auto file = dir.path() / "elsewhere.flac";
  // The device id is the description set through source_properties, not the source_name.
  auto started = recorder.start(file, {.mic_device_id = "Other_Microphone", .system_audio = true});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Plays to the sink that only the chosen microphone listens to. The default output stays quiet,
  // so the system lane has nothing to record.
  EXPECT_EQ(run_program({"paplay", "--device=kelvanto_other", speech.string()}).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(recorder.stop().has_value());
  testing::expect_flac_verifies(file);
  const auto decoded = testing::decode_flac(file);
  // A loud left channel proves that the speech was played and recorded, so the quiet right channel
  // cannot come from a failed playback.
  EXPECT_GT(channel_rms(decoded.samples, 0), 300.0);
  EXPECT_LT(channel_rms(decoded.samples, 1), 10.0);
  EXPECT_TRUE(logs.contains(log::Level::warn, "kelvanto_audio::recorder", "system-loopback lane was silent"));
}

TEST(PulseAudioTest, HotPluggedSourceIsListedAndItsRemovalEndsTheLaneOnce) {
  // Created before the modules are loaded, so the listing below has to find a source that appeared
  // later.
  auto hosts = pulse_audio_hosts();
  Module sink({"module-null-sink", "sink_name=kelvanto_plug"});
  Module mic({"module-remap-source", "source_name=kelvanto_plug_mic", "master=kelvanto_plug.monitor",
              "source_properties=device.description=Plugged_Microphone"});
  auto listed = enumerate_input_devices(*hosts.devices);
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(*listed,
              ::testing::Contains(InputDeviceInfo{"Plugged_Microphone", "Plugged_Microphone", false}));
  // Compares with pactl's own count, so the list may neither miss a source nor contain a monitor.
  EXPECT_EQ(listed->size(), pactl_input_sources());

  base::TempDir dir;
  log::Capture logs;
  Recorder recorder(host_capture_sources(hosts.devices, hosts.system));
  const auto file = dir.path() / "unplugged.flac";
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(run_program({"espeak-ng", "-w", speech.string(), "Unplugged soon."}).exit_code, 0);
  // Records the microphone alone, so no other lane brings in audio once the source is gone.
  auto started = recorder.start(file, {.mic_device_id = "Plugged_Microphone"});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(run_program({"paplay", "--device=kelvanto_plug", speech.string()}).exit_code, 0);
  // Removes the source while the recording runs. The sink stays loaded until the end of the test.
  mic.unload();
  // Past the time after which a lane with nothing counts as gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLaneGoneMs + 500));
  auto summary = recorder.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  testing::expect_flac_verifies(file);
  // The lane may notice the loss more than once while the recording goes on, but the error is to
  // be logged a single time.
  EXPECT_EQ(logs.count(log::Level::error, "kelvanto_audio::mic", "it has been unplugged"), 1u);
  // The lane's last audio is where the source went, and the file keeps the recording's time with silence.
  EXPECT_GT(summary->lane_health.mic.last_samples_ms, 0u);
  // The gap at the end must exceed kLaneGoneMs, as a shorter one is not filled with silence. The
  // sleep above adds 500 ms to make sure of it.
  EXPECT_LT(summary->lane_health.mic.last_samples_ms + kLaneGoneMs, summary->duration_ms);
  const auto decoded = testing::decode_flac(file);
  ASSERT_TRUE(decoded.ok);
  // The samples are interleaved stereo: half their number is the frames, and kLaneRate frames make
  // a second.
  const double seconds = static_cast<double>(decoded.samples.size()) / 2 / kLaneRate;
  // Without the added silence the file would be shorter than the recording by more than
  // kLaneGoneMs.
  EXPECT_NEAR(seconds, static_cast<double>(summary->duration_ms) / 1000, 0.2);
  EXPECT_TRUE(logs.contains(log::Level::warn, "kelvanto_audio::recorder", "its time is kept with silence"));
}

TEST(PulseAudioTest, UnloadingTheMonitoredSinkEndsTheSystemLaneInsteadOfMovingIt) {
  base::TempDir dir;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(run_program({"espeak-ng", "-w", speech.string(), "This plays after the sink is gone."}).exit_code,
            0);
  Module sink({"module-null-sink", "sink_name=kelvanto_gone"});
  // Has to come before the start, so that the system lane attaches to the monitor of the sink that
  // is about to vanish.
  ASSERT_EQ(run_program({"pactl", "set-default-sink", "kelvanto_gone"}).exit_code, 0);
  auto hosts = pulse_audio_hosts();
  Recorder recorder(host_capture_sources(hosts.devices, hosts.system));
  const auto file = dir.path() / "sink-gone.flac";
  auto started = recorder.start(file, {.mic_device_id = "Virtual_Microphone", .system_audio = true});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Lets both lanes run for a moment, so the sink goes away in the middle of a live capture.
  std::this_thread::sleep_for(300ms);
  sink.unload();
  // The server's default is the null sink again; a moved monitor would record this.
  ASSERT_EQ(run_program({"pactl", "set-default-sink", "kelvanto_null"}).exit_code, 0);
  // The speech goes to the sink behind the virtual microphone, which is again the default output.
  // A system lane that had moved there would record it as well.
  EXPECT_EQ(run_program({"paplay", "--device=kelvanto_null", speech.string()}).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  auto summary = recorder.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  testing::expect_flac_verifies(file);
  const auto decoded = testing::decode_flac(file);
  ASSERT_TRUE(decoded.ok);
  // The microphone lane must have heard the speech: this shows that it was played after the sink
  // was gone and that losing one lane did not stop the other.
  EXPECT_GT(channel_rms(decoded.samples, 0), 300.0) << "microphone lane";
  // The system lane's channel stays near zero, which rules out that its stream was moved to the
  // new default output.
  EXPECT_LT(channel_rms(decoded.samples, 1), 10.0) << "system lane";
  const auto outputs = run_program({"pactl", "list", "short", "source-outputs"}).output;
  EXPECT_EQ(outputs.find("kelvanto system audio"), std::string::npos) << outputs;
}

}  // namespace
}  // namespace kelvanto::audio
