/*
 * Drives microphone and system-audio capture against fake hosts built from JSON scripts, so that
 * devices, signals, errors and hangs are all chosen by the test. A script becomes a pair of hosts,
 * a capture is started with a lane's callback, and the lane reads back what the capture delivered.
 * The tests compare exact error and log texts, so a changed wording breaks them. Time-out tests
 * shorten the waits through an environment variable, except for one that sits out the real thirty
 * seconds. The last capture test runs both sources through the recorder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvanto/audio/fake_audio_host.hpp"
#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/audio/mic_capture.hpp"
#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/audio/system_audio_capture.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

// Reports a bad script with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then gets default-constructed hosts. Tests that want a script to fail call
// fake_hosts_from_script directly.
AudioHosts hosts(std::string_view script) {
  auto made = fake_hosts_from_script(script);
  EXPECT_TRUE(made.has_value()) << made.error();
  return made.value_or(AudioHosts{});
}

// A lane callback whose runs can be read back.
struct Lane {
  // The callback is built in the body because its sender exists only once the channel has been
  // made. The sender is moved in, so the lane keeps none of its own.
  Lane() {
    auto [tx, rx] = make_capture_channel();
    receiver = std::move(rx);
    callback.emplace(std::move(tx), pool, CaptureLane::Mic);
  }
  // Call it once per lane: what stays behind is a moved-from callback. A test that starts a
  // capture twice therefore makes a second lane.
  LaneCallback take() { return std::move(*callback); }
  // Every sample delivered so far, waiting up to `patience` for at least `at_least`.
  std::vector<float> samples(std::size_t at_least = 0, std::chrono::milliseconds patience = 2s) {
    // The result is cumulative: samples from earlier calls stay in `got` and are returned again. A
    // test for silence must therefore compare with the earlier size, not with zero.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      // The queue is drained before the count is looked at, so the result can hold more than was
      // asked for. With the default of 0 the call returns as soon as it finds the queue empty.
      auto [poll, message] = receiver.try_receive();
      if (poll == CaptureReceiver::Poll::Message) {
        got.insert(got.end(), message->samples.begin(), message->samples.end());
        continue;
      }
      // A closed channel or a passed deadline returns what there is, possibly too little; the
      // caller's size check then fails instead of the test hanging.
      if (got.size() >= at_least || poll == CaptureReceiver::Poll::Closed ||
          std::chrono::steady_clock::now() > deadline) {
        return got;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Initialised before the constructor body, which hands it to the callback. Messages read by
  // samples() are not given back to it.
  std::shared_ptr<CaptureBufferPool> pool = std::make_shared<CaptureBufferPool>();
  CaptureReceiver receiver;
  std::optional<LaneCallback> callback;
  std::vector<float> got;
};

// Sets the wait to 300 ms for one scope. The destructor also runs when an ASSERT leaves the test
// early, so later tests in the process get the real waits back.
struct ShortWaits {
  ShortWaits() { setenv("KELVANTO_TEST_AUDIO_WAIT_MS", "300", 1); }
  ~ShortWaits() { unsetenv("KELVANTO_TEST_AUDIO_WAIT_MS"); }
};

// Each device stands for a case: 0 is the default input, 1 and 3 share a name, 2 is output only
// and 4 has no name. Only device 1 sets a format; the tests expect 48000 Hz mono from device 0.
constexpr std::string_view kDevices = R"({
  "devices": [
    {"id": 0, "name": "Built-in Microphone", "transport": "bltn"},
    {"id": 1, "name": "USB Mic", "format": {"rate": 44100, "channels": 2, "sample": "I16"}},
    {"id": 2, "name": "Speakers", "input": false, "output": true, "transport": "blue"},
    {"id": 3, "name": "USB Mic"},
    {"id": 4, "name": null}
  ],
  "default_input": 0, "default_output": 2
})";

TEST(InputDevicesTest, ResolvesByExactNameElseFallsBackToTheDefault) {
  auto host = hosts(kDevices).devices;
  // Names match exactly, so "usb mic" falls back to device 0, and so does "Speakers", which exists
  // but has no input. Of the two devices named "USB Mic" the first, id 1, is taken. Asking for
  // nothing also opens the default but does not count as falling back.
  struct Case {
    std::optional<std::string> requested;
    DeviceId device;
    bool as_default, fell_back;
  } cases[] = {
      {"USB Mic", 1, false, false},   {"usb mic", 0, true, true}, {"Speakers", 0, true, true},
      {std::nullopt, 0, true, false}, {"Gone", 0, true, true},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_input_device(*host, c.requested);
    ASSERT_TRUE(resolved.has_value()) << c.requested.value_or("none");
    EXPECT_EQ(resolved->device, c.device) << c.requested.value_or("none");
    EXPECT_EQ(resolved->opened_as_default, c.as_default);
    EXPECT_EQ(resolved->fell_back_to_default, c.fell_back);
  }
  // Without a default there is nothing to fall back to, so an unknown name becomes an error.
  auto none = hosts(R"({"devices": [{"id": 5, "name": "A"}]})").devices;
  EXPECT_EQ(resolve_input_device(*none, "B").error(), CaptureError::no_default_input_device());
  auto broken = hosts(R"({"devices_error": "no server", "default_input": 0,
                          "devices": [{"id": 0, "name": "A"}]})")
                    .devices;
  EXPECT_EQ(resolve_input_device(*broken, "A").error().message(),
            "device error: A backend-specific error has occurred: no server");
  // With no name to look up, the failing device list does not matter and the default is enough.
  EXPECT_TRUE(resolve_input_device(*broken, std::nullopt).has_value());
}

TEST(InputDevicesTest, ListsNamedInputsInOrderWithOneDefault) {
  auto host = hosts(kDevices).devices;
  // The output-only device and the nameless one are left out, while both devices with the same
  // name stay, in script order.
  EXPECT_THAT(*enumerate_input_devices(*host),
              ::testing::ElementsAre(InputDeviceInfo{"Built-in Microphone", "Built-in Microphone", true},
                                     InputDeviceInfo{"USB Mic", "USB Mic", false},
                                     InputDeviceInfo{"USB Mic", "USB Mic", false}));
  // The default here is id 2, yet the first "M" carries the mark: equal names cannot be told
  // apart, and just one entry may be the default.
  auto twice =
      hosts(R"({"devices": [{"id": 1, "name": "M"}, {"id": 2, "name": "M"}], "default_input": 2})").devices;
  EXPECT_THAT(*enumerate_input_devices(*twice),
              ::testing::ElementsAre(InputDeviceInfo{"M", "M", true}, InputDeviceInfo{"M", "M", false}));
  auto no_default = hosts(R"({"devices": [{"id": 1, "name": "M"}]})").devices;
  EXPECT_FALSE(enumerate_input_devices(*no_default)->front().is_default);
}

TEST(InputDevicesTest, OutputRoutesAndTransportNames) {
  EXPECT_EQ(risky_output_route(*hosts(kDevices).devices), (OutputRoute{"Speakers", "bluetooth"}));
  // A nameless output is still reported, under a placeholder name.
  auto unnamed = hosts(R"({"devices": [{"id": 7, "name": null, "transport": "virt"}], "default_output": 7})");
  EXPECT_EQ(risky_output_route(*unnamed.devices), (OutputRoute{"<unknown>", "virtual"}));
  // These routes give no warning. The codes are four characters long, so "usb " needs its trailing
  // space.
  for (const char* safe : {"bltn", "usb ", "hdmi", "dprt"}) {
    auto host = hosts(fmt::format(
        R"({{"devices": [{{"id": 1, "name": "O", "transport": "{}"}}], "default_output": 1}})", safe));
    EXPECT_EQ(risky_output_route(*host.devices), std::nullopt) << safe;
  }
  EXPECT_EQ(transport_name(fourcc("blea")), "bluetooth-le");
  EXPECT_EQ(transport_name(fourcc("airp")), "airplay");
  EXPECT_EQ(transport_name(fourcc("grup")), "aggregate");
  // Codes without a name of their own share "other" instead of failing.
  EXPECT_EQ(transport_name(fourcc("1394")), "other");
  EXPECT_EQ(transport_name(fourcc("eavb")), "other");
  // The highest byte comes first: 62 6C 75 65 reads b, l, u, e. In the next value 00 and 7F are
  // not printable and become question marks, while 41 is A and 20 stays a space.
  EXPECT_EQ(fourcc_text(0x626C7565), "blue");
  EXPECT_EQ(fourcc_text(0x00417F20), "?A? ");
}

TEST(MicCaptureTest, OpensTheResolvedDeviceAndReportsFallback) {
  auto host = hosts(kDevices).devices;
  struct Case {
    std::optional<std::string> requested;
    std::string name;
    SourceFormat format;
    bool fell_back;
  } cases[] = {
      {"USB Mic", "USB Mic", {44100, 2}, false},
      {"usb mic", "Built-in Microphone", {48000, 1}, true},
      {std::nullopt, "Built-in Microphone", {48000, 1}, false},
  };
  for (const auto& c : cases) {
    MicCapture mic(host, c.requested);
    // Before the start the name is what was asked for; after it, the name of the device that was
    // opened. For "usb mic" it changes to "Built-in Microphone".
    EXPECT_EQ(mic.name(), c.requested.value_or("default input"));
    Lane lane;
    auto format = mic.start(lane.take());
    ASSERT_TRUE(format.has_value()) << format.error().message();
    EXPECT_EQ(*format, c.format);
    EXPECT_EQ(mic.name(), c.name);
    EXPECT_EQ(mic.fell_back_to_default(), c.fell_back);
    // The refused second start must leave the first capture running, which the full 16000 samples
    // in the first lane then show.
    Lane second;
    EXPECT_EQ(mic.start(second.take()).error(), CaptureError::already_capturing());
    EXPECT_EQ(lane.samples(16000).size(), 16000u);
    EXPECT_TRUE(mic.stop().has_value());
    // Stopping again is not an error, so callers need not track whether a capture still runs.
    EXPECT_TRUE(mic.stop().has_value());
  }
}

TEST(MicCaptureTest, BlackHoleOpensAt48kStereoAndUnnamedDevicesAsDefaultInput) {
  auto host = hosts(R"({"devices": [
      {"id": 3, "name": "BlackHole 2ch", "format": {"rate": 8000, "channels": 1, "sample": "I16"}},
      {"id": 4, "name": null, "format": {"rate": 16000, "channels": 1}}],
    "default_input": 4})")
                  .devices;
  // The script offers 8000 Hz mono for this device, but it is opened at 48000 Hz stereo all the
  // same. The other device, at 16000 Hz mono, keeps its scripted format.
  MicCapture blackhole(host, "BlackHole 2ch");
  Lane lane;
  EXPECT_EQ(blackhole.start(lane.take()), (SourceFormat{48000, 2}));
  EXPECT_TRUE(blackhole.stop().has_value());

  MicCapture unnamed(host, std::nullopt);
  Lane other;
  EXPECT_EQ(unnamed.start(other.take()), (SourceFormat{16000, 1}));
  // The opened device has no name to report, so the text from before the start stays.
  EXPECT_EQ(unnamed.name(), "default input");
}

TEST(MicCaptureTest, ConvertsSixteenBitSamples) {
  // Sixteen-bit input is divided by 32767, so 32767 gives exactly 1.0 and -32768 gives -32768 /
  // 32767 = -1.0000305, just below -1 and not clamped. Float input passes through unchanged.
  struct Case {
    const char* sample;
    const char* values;
    std::vector<float> expected;
  } cases[] = {
      {"I16", "[-32768, 32767, 0]", {-1.0000305f, 1.0f, 0.0f}},
      {"F32", "[0.25, -0.5]", {0.25f, -0.5f}},
  };
  for (const auto& c : cases) {
    auto host =
        hosts(fmt::format(R"({{"devices": [{{"id": 0, "name": "M", "format": {{"rate": 16000, "channels": 1,
        "sample": "{}"}}, "signal": {{"kind": "values", "values": {}}}}}], "default_input": 0}})",
                          c.sample, c.values))
            .devices;
    MicCapture mic(host, std::nullopt);
    Lane lane;
    ASSERT_TRUE(mic.start(lane.take()).has_value()) << c.sample;
    EXPECT_EQ(lane.samples(c.expected.size()), c.expected) << c.sample;
  }
}

TEST(MicCaptureTest, DeviceAndStreamFailuresKeepTheirTexts) {
  // Each fragment is spliced into a script with one device. Failures while the format is read are
  // device errors, those while the stream is opened or played are stream errors, and "gone" has
  // its own text in each group.
  struct Case {
    const char* device;
    std::string message;
  } cases[] = {
      {R"("format_error": "gone")",
       "device error: The requested device is no longer available. For example, it has been unplugged."},
      {R"("format_error": "bad property")",
       "device error: A backend-specific error has occurred: bad property"},
      {R"("format": {"sample": "F64"})",
       "device error: The requested stream type is not supported by the device."},
      {R"("open_error": "busy")", "stream error: A backend-specific error has occurred: busy"},
      {R"("play_error": "gone")",
       "stream error: the device associated with the stream is no longer available"},
  };
  for (const auto& c : cases) {
    auto host =
        hosts(fmt::format(R"({{"devices": [{{"id": 0, "name": "M", {}}}], "default_input": 0}})", c.device))
            .devices;
    MicCapture mic(host, "M");
    Lane lane;
    auto started = mic.start(lane.take());
    ASSERT_FALSE(started.has_value()) << c.device;
    EXPECT_EQ(started.error().message(), c.message);
    // A failed start leaves the requested name in place.
    EXPECT_EQ(mic.name(), "M");
  }
  auto none = hosts(R"({"devices": []})").devices;
  MicCapture mic(none, std::nullopt);
  Lane lane;
  EXPECT_EQ(mic.start(lane.take()).error().message(), "no default input device available");
}

TEST(MicCaptureTest, HungSetupAndBusyLockTimeOut) {
  ShortWaits waits;
  // Both steps hang for 1000 ms, well past the shortened wait of 300 ms. The texts still speak of
  // 30 seconds because they are fixed and not built from the wait in force.
  struct Case {
    const char* device;
    std::string message;
  } cases[] = {
      {R"("format_hang_ms": 1000)",
       "stream error: microphone preparation did not complete within 30 seconds; try recording again"},
      {R"("open_hang_ms": 1000)",
       "stream error: microphone startup did not complete within 30 seconds; try recording again"},
  };
  for (const auto& c : cases) {
    auto host =
        hosts(fmt::format(R"({{"devices": [{{"id": 0, "name": "M", {}}}], "default_input": 0}})", c.device))
            .devices;
    MicCapture mic(host, std::nullopt);
    Lane lane;
    auto started = mic.start(lane.take());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), c.message);
    // About 300 ms have gone by in start, so 800 more pass the 1000 ms of the hang.
    std::this_thread::sleep_for(800ms);  // let the hung step end before the next case
  }
  auto host = hosts(R"({"devices": [{"id": 0, "name": "M"}], "default_input": 0})").devices;
  // The test itself holds the setup lock, so the start below cannot get it. Declared before the
  // capture, the lock is released only after the capture is destroyed.
  std::unique_lock held(device_setup_lock());
  MicCapture mic(host, std::nullopt);
  Lane lane;
  auto started = mic.start(lane.take());
  ASSERT_FALSE(started.has_value());
  // Either text will do, so the test does not depend on which of the two waits runs out first.
  EXPECT_THAT(
      started.error().message(),
      ::testing::AnyOf(
          "stream error: microphone device setup is busy; wait a moment and try recording again",
          "stream error: microphone preparation did not complete within 30 seconds; try recording again"));
}

TEST(MicCaptureTest, UnpluggedDeviceLogsOnceAndStopStillSucceeds) {
  auto host = hosts(R"({"devices": [{"id": 0, "name": "Headset", "pacing": "realtime", "unplug_after_ms": 100,
                                     "format": {"rate": 16000, "channels": 1}}], "default_input": 0})")
                  .devices;
  log::Capture logs;
  MicCapture mic(host, "Headset");
  Lane lane;
  ASSERT_TRUE(mic.start(lane.take()).has_value());
  // The device goes after 100 ms of real-time delivery; the rest of the sleep leaves time for the
  // error to be logged and the last samples to arrive.
  std::this_thread::sleep_for(400ms);
  const auto delivered = lane.samples().size();
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(logs.count(log::Level::error, "kelvanto_audio::mic", "it has been unplugged"), 1u);
  // Asks for one sample more than before and gets the same total after 100 ms, which shows that
  // delivery has ended.
  EXPECT_EQ(lane.samples(delivered + 1, 100ms).size(), delivered);
  EXPECT_TRUE(mic.stop().has_value());
  // An unplugged device also leaves the list of inputs.
  EXPECT_THAT(*enumerate_input_devices(*host), ::testing::IsEmpty());
}

// The default output is a Bluetooth device, so starting must log a warning. The signal has 8000
// samples with `concurrent` set, and the lane is expected to receive twice that, 16000.
constexpr std::string_view kSystem = R"({
  "devices": [{"id": 9, "name": "AirPods", "output": true, "input": false, "transport": "blue"}],
  "default_output": 9,
  "system": {"targets": ["AirPods"], "signal": {"kind": "constant", "value": 0.5, "samples": 8000}, "concurrent": true}
})";

TEST(SystemAudioCaptureTest, DeliversMonoLaneAndLogsTheRoute) {
  auto made = hosts(kSystem);
  log::Capture logs;
  SystemAudioCapture capture(made.system, made.devices);
  EXPECT_EQ(capture.name(), "system audio (monitor of the default output)");
  // Stopping before any start succeeds, just as stopping twice does further down.
  EXPECT_TRUE(capture.stop().has_value());
  Lane lane;
  EXPECT_EQ(capture.start(lane.take()), (SourceFormat{16000, 1}));
  Lane second;
  EXPECT_EQ(capture.start(second.take()).error(), CaptureError::already_capturing());
  const auto samples = lane.samples(16000);
  EXPECT_EQ(samples.size(), 16000u);
  EXPECT_THAT(samples, ::testing::Each(0.5f));
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_TRUE(capture.stop().has_value());
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "kelvanto_audio::system_macos",
                    "default output 'AirPods' transport=bluetooth (blue) — ScreenCaptureKit loopback"));
  // There are no devices here, so the route cannot be found. That does not prevent the capture: it
  // starts and logs placeholders at info level.
  auto bare = hosts(R"({"system": {"targets": ["x"]}})");
  SystemAudioCapture unavailable(bare.system, bare.devices);
  Lane third;
  ASSERT_TRUE(unavailable.start(third.take()).has_value());
  EXPECT_TRUE(logs.contains(log::Level::info, "kelvanto_audio::system_macos",
                            "default output '<unknown>' transport=<unavailable>, SCK rate=16000 Hz"));
}

TEST(SystemAudioCaptureTest, SetupFailuresAndTimeOuts) {
  ShortWaits waits;
  const std::string discovery =
      "system audio setup failed: system-audio discovery did not complete (TimedOut); "
      "try again after resolving Screen Recording access";
  // An empty `start` means that starting must succeed and stopping must fail with the text in
  // `stop`. In the other cases the start fails and stop is not tried.
  struct Case {
    const char* system;
    std::string start, stop;
  } cases[] = {
      {R"({"targets": []})", "system audio setup failed: no SCK displays available", ""},
      {R"({"discovery_error": "denied"})", "system audio setup failed: SCShareableContent::get: denied", ""},
      {R"({"targets": ["s"], "discovery_hang_ms": 1000})", discovery, ""},
      {R"({"targets": ["s"], "config_error": "bad rate"})", "system audio setup failed: SCK config: bad rate",
       ""},
      {R"({"targets": ["s"], "start_error": "refused"})", "system audio setup failed: SCK start: refused",
       ""},
      {R"({"targets": ["s"], "start_hang_ms": 1000})",
       "system audio setup failed: SCK start: timed out after 30 s", ""},
      {R"({"targets": ["s"], "stop_error": "stuck"})", "", "system audio setup failed: SCK stop: stuck"},
      {R"({"targets": ["s"], "stop_hang_ms": 1000})", "",
       "system audio setup failed: SCK stop: timed out after 30 s"},
  };
  for (const auto& c : cases) {
    auto made = hosts(fmt::format(R"({{"system": {}}})", c.system));
    SystemAudioCapture capture(made.system, made.devices);
    Lane lane;
    auto started = capture.start(lane.take());
    if (!c.start.empty()) {
      ASSERT_FALSE(started.has_value()) << c.system;
      EXPECT_EQ(started.error().message(), c.start);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << c.system;
    auto stopped = capture.stop();
    ASSERT_FALSE(stopped.has_value()) << c.system;
    EXPECT_EQ(stopped.error().message(), c.stop);
    // The first stop ends the capture even when it reports an error, so a second one has nothing
    // left to do and succeeds.
    EXPECT_TRUE(capture.stop().has_value());
  }
}

// A 16-bit mono 16 kHz WAV whose header claims more data than the file holds.
std::filesystem::path write_short_wav(const std::filesystem::path& path,
                                      const std::vector<std::int16_t>& samples) {
  // Appends the lowest byte first, as WAV files need it: 16000 is 0x3E80 and becomes 80 3E 00 00
  // in four bytes.
  auto le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  };
  std::string bytes = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte header counts as 36, plus the
  // claimed 1000 bytes of data.
  le(bytes, 36 + 1000, 4);
  bytes += "WAVEfmt ";
  le(bytes, 16, 4);
  // PCM, one channel, 16000 Hz, 16000 * 2 = 32000 bytes a second, 2 bytes a frame and 16 bits a
  // sample. These fields must agree with each other.
  le(bytes, 1, 2);
  le(bytes, 1, 2);
  le(bytes, 16000, 4);
  le(bytes, 32000, 4);
  le(bytes, 2, 2);
  le(bytes, 16, 2);
  bytes += "data";
  // Four samples take only 8 bytes, so a reader that trusts this size runs into the end of the
  // file.
  le(bytes, 1000, 4);
  for (auto sample : samples) le(bytes, static_cast<std::uint16_t>(sample), 2);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(FakeAudioHostTest, WavSignalPlaysTheFileAsItIs) {
  base::TempDir dir;
  const auto wav = write_short_wav(dir.path() / "four.wav", {16384, -8192, 0, 32767});
  auto made =
      hosts(fmt::format(R"({{"system": {{"targets": ["s"], "signal": {{"kind": "wav", "path": "{}"}}}},
    "devices": [{{"id": 0, "name": "Looped", "signal": {{"kind": "wav", "path": "{}", "samples": 6}}}}],
    "default_input": 0}})",
                        wav.string(), wav.string()));
  SystemAudioCapture system(made.system, made.devices);
  Lane lane;
  ASSERT_TRUE(system.start(lane.take()).has_value());
  // The WAV signal is divided by 32768, unlike sixteen-bit microphone input: 16384 gives 0.5 and
  // -8192 gives -0.25.
  EXPECT_THAT(lane.samples(4), ::testing::ElementsAre(0.5f, -0.25f, 0.0f, 32767 / 32768.0f));
  EXPECT_TRUE(system.stop().has_value());

  MicCapture mic(made.devices, "Looped");
  Lane looped;
  // The device has no scripted format, so its rate and channel count come from the WAV file. Six
  // samples from a file of four start over after the fourth.
  EXPECT_EQ(mic.start(looped.take()), (SourceFormat{16000, 1}));
  EXPECT_THAT(looped.samples(6), ::testing::ElementsAre(0.5f, -0.25f, 0.0f, 32767 / 32768.0f, 0.5f, -0.25f));
  EXPECT_TRUE(mic.stop().has_value());

  // The file is opened while the script is read, so a missing one fails there and not at the start
  // of a capture.
  auto missing =
      fake_hosts_from_script(R"({"system": {"signal": {"kind": "wav", "path": "/nonexistent.wav"}}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), ::testing::StartsWith("fake audio script: cannot open `/nonexistent.wav`"));
}

// The real wait, not a shortened one: a start that hangs fails after 30 s, and what the stream
// delivers when it answers late reaches nobody.
TEST(SystemAudioCaptureTest, HungStartTimesOutAfterThirtySeconds) {
  // The hang is 500 ms longer than the wait. A start that returns between 30 and 30.5 seconds has
  // therefore given up by itself and not received the late answer.
  auto made = hosts(R"({"system": {"targets": ["s"], "start_hang_ms": 30500,
                                   "signal": {"kind": "constant", "value": 0.5, "samples": 1600}}})");
  SystemAudioCapture capture(made.system, made.devices);
  Lane lane;
  const auto began = std::chrono::steady_clock::now();
  auto started = capture.start(lane.take());
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "system audio setup failed: SCK start: timed out after 30 s");
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 30500ms);
  std::this_thread::sleep_for(1s);  // the late answer arrives and its stream is released
  // The lane's callback was already handed over when the start failed, so silence here shows that
  // the late stream was cut off from it.
  EXPECT_THAT(lane.samples(1, 100ms), ::testing::IsEmpty());
  EXPECT_TRUE(capture.stop().has_value());
}

TEST(HostCaptureSourcesTest, RecorderRecordsBothLanesFromTheFakeHost) {
  auto made = hosts(R"({
    "devices": [{"id": 0, "name": "Mic", "format": {"rate": 48000, "channels": 2},
                 "signal": {"kind": "sine", "value": 0.5, "samples": 96000}},
                {"id": 1, "name": "Null Output", "output": true, "input": false, "transport": "virt"}],
    "default_input": 0, "default_output": 1,
    "system": {"targets": ["Null Output"], "signal": {"kind": "constant", "value": 0.25, "samples": 16000}}})");
  base::TempDir dir;
  // The recorder is given both sources and picks from them by the options passed to start.
  Recorder recorder(host_capture_sources(made.devices, made.system));
  auto started = recorder.start(dir.path() / "both.flac", {.mic_device_id = "Mic", .system_audio = true});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->source, "Mic + system audio (monitor of the default output)");
  // The virtual output only produces a warning; the recording goes ahead.
  EXPECT_EQ(started->system_output_route_warning, (OutputRoute{"Null Output", "virtual"}));
  std::this_thread::sleep_for(300ms);
  auto summary = recorder.stop();
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->capture_fault, std::nullopt);
  EXPECT_GT(summary->samples_written, 0u);
}

TEST(FakeAudioHostTest, RejectsUnreadableScripts) {
  // In order: broken JSON, a list where an object is needed, an id that is not a number, an
  // unknown sample format, and a transport that is not a four-character code.
  for (const char* bad :
       {"[", "[]", R"({"devices": [{"id": "x"}]})", R"({"devices": [{"format": {"sample": "Q"}}]})",
        R"({"devices": [{"transport": "bluetooth"}]})"}) {
    auto made = fake_hosts_from_script(bad);
    ASSERT_FALSE(made.has_value()) << bad;
    EXPECT_THAT(made.error(), ::testing::StartsWith("fake audio script: ")) << bad;
  }
}

}  // namespace
}  // namespace kelvanto::audio
