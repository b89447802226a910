// Run under audio/tests/run-with-pulseaudio.sh: the device list against `pactl list short sources`
// in the same run, and a microphone's start until its first run arrives.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "kelvanto/audio/host_capture_sources.hpp"
#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/audio/mic_capture.hpp"

extern char** environ;

namespace kelvanto::audio {
namespace {

void BM_EnumerateInputDevices(benchmark::State& state) {
  auto hosts = pulse_audio_hosts();
  for (auto _ : state) {
    auto devices = enumerate_input_devices(*hosts.devices);
    if (!devices) state.SkipWithError(devices.error().message().c_str());
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(BM_EnumerateInputDevices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PactlListShortSources(benchmark::State& state) {
  char pactl[] = "pactl", list[] = "list", short_[] = "short", sources[] = "sources";
  char* argv[] = {pactl, list, short_, sources, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ) != 0) state.SkipWithError("no pactl");
    int status = 0;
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
    state.PauseTiming();
    (void)mic.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MicStartToFirstRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace kelvanto::audio

BENCHMARK_MAIN();
