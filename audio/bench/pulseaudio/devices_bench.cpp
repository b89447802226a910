// Run under audio/tests/run-with-pulseaudio.sh: the device list against `pactl list short sources`
// in the same run, a microphone's start until its first run arrives, and how much of a recording's
// length reaches its file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/audio/mic_capture.hpp"
#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/base/temp_dir.hpp"

// POSIX leaves the declaration of this variable to the program; the spawned command is given it as
// its environment.
extern char** environ;

namespace kelvanto::audio {
namespace {

void BM_EnumerateInputDevices(benchmark::State& state) {
  // Made once outside the loop, so the timing covers the listing and not the setup of the hosts.
  auto hosts = pulse_audio_hosts();
  for (auto _ : state) {
    auto devices = enumerate_input_devices(*hosts.devices);
    if (!devices) state.SkipWithError(devices.error().message().c_str());
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_EnumerateInputDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PactlListShortSources(benchmark::State& state) {
  // The argument vector takes pointers to non-const char, so the words are writable arrays and not
  // literals.
  char pactl[] = "pactl", list[] = "list", short_[] = "short", sources[] = "sources";
  char* argv[] = {pactl, list, short_, sources, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null, which keeps the list out of the benchmark's
  // own report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ) != 0) state.SkipWithError("no pactl");
    int status = 0;
    // Waiting for the exit makes the timing cover the command's whole life, from spawn to end.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PactlListShortSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MicStartToFirstRun(benchmark::State& state) {
  auto hosts = pulse_audio_hosts();
  for (auto _ : state) {
    auto [sender, receiver] = make_capture_channel();
    MicCapture mic(hosts.devices, std::nullopt);
    auto started = mic.start(LaneCallback(sender, std::make_shared<CaptureBufferPool>(), CaptureLane::Mic));
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    (void)receiver.receive();
    // Stopping the microphone is kept off the clock; the figure is for the start up to the first
    // received run.
    state.PauseTiming();
    (void)mic.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MicStartToFirstRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Two seconds recorded from the default input: the audio in the file against the duration the
// stop reports (`short_ms` > 0 when the file holds less).
void BM_RecordedAudioAgainstDuration(benchmark::State& state) {
  auto hosts = pulse_audio_hosts();
  base::TempDir dir;
  double shortfall = 0, worst = 0;
  for (auto _ : state) {
    Recorder recorder(host_capture_sources(hosts.devices, hosts.system));
    auto started = recorder.start(dir.path() / "take.flac", {});
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto summary = recorder.stop();
    if (!summary) {
      state.SkipWithError(summary.error().message().c_str());
      break;
    }
    // The sample count covers both channels, so it is halved, then divided by 16 samples per
    // millisecond: 64,000 samples are 2,000 ms.
    const double audio_ms = static_cast<double>(summary->samples_written) / 2.0 / 16.0;
    // Negative when the file holds more than the reported duration. The mean keeps such values,
    // while the worst case starts at 0 and cannot go below it.
    const double missing = static_cast<double>(summary->duration_ms) - audio_ms;
    shortfall += missing;
    worst = std::max(worst, missing);
  }
  state.counters["short_ms"] = shortfall / static_cast<double>(state.iterations());
  state.counters["worst_short_ms"] = worst;
}
// Each iteration sleeps for two seconds, so the reported time says little; the two counters hold
// the result.
BENCHMARK(BM_RecordedAudioAgainstDuration)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace kelvanto::audio

BENCHMARK_MAIN();
