// Run under audio/tests/run-with-pulseaudio.sh for the sound-server rows; the fake tick needs nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "../src/procfs_workspace.hpp"
#include "../src/pulse_audio_system.hpp"
#include "kelvanto/detect/fake_platform.hpp"
#include "kelvanto/detect/mic_set.hpp"

extern char** environ;

namespace kelvanto::detect {
namespace {

using namespace std::chrono_literals;

// One tick's scoring: 200 processes, 50 of them distinct capturing candidates.
void BM_FakeTick(benchmark::State& state) {
  FakeAudioSystem audio;
  FakeWorkspace workspace;
  std::vector<AudioProcess> processes;
  for (int i = 0; i < 200; ++i) {
    processes.push_back({i % 4 == 0, i % 3 == 0, 1000 + i, "org.example.app" + std::to_string(i % 50)});
  }
  audio.set_processes(processes);
  DetectorConfig config;
  config.ignored_bundle_ids = {"ing.kelvanto.app"};
  Detector detector(config);
  auto now = DetectClock::now();
  AudioStatus last = 0;
  for (auto _ : state) {
    const auto activity = audio_activity(audio, workspace, last);
    benchmark::DoNotOptimize(detector.evaluate(now, activity.input, activity.output, {}));
    benchmark::DoNotOptimize(detector.report());
    now += 500ms;
  }
}
BENCHMARK(BM_FakeTick);

// parecord clients, each with an application id of its own. One that exits (a client whose
// connection the server refused while its accept queue was full, as it is when ten connect at once
// on a loaded machine) is started again by `keep_running`.
class Clients {
 public:
  explicit Clients(int count) : pids_(static_cast<std::size_t>(count), -1) { keep_running(); }
  ~Clients() {
    for (const auto pid : pids_) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  void keep_running() {
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (pids_[i] > 0 && waitpid(pids_[i], nullptr, WNOHANG) == 0) continue;
      std::string prop = "--property=application.id=org.example.client" + std::to_string(i);
      std::vector<char*> argv{const_cast<char*>("parecord"), const_cast<char*>("--raw"), prop.data(),
                              const_cast<char*>("/dev/null"), nullptr};
      pid_t pid = -1;
      pids_[i] = posix_spawnp(&pid, "parecord", nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// Ten parecord clients take seconds to connect on a loaded machine; a minute is the bound.
bool wait_for_capturing(AudioSystem& audio, Workspace& workspace, Clients& clients, std::size_t count) {
  AudioStatus last = 0;
  for (int i = 0; i < 3000; ++i) {
    if (audio_activity(audio, workspace, last).input.size() >= count) return true;
    std::this_thread::sleep_for(20ms);
    clients.keep_running();
  }
  return false;
}

// One scan of the server with 10 recording clients, and `pactl list source-outputs` on the same
// server in the same run.
void BM_PulseScan10Clients(benchmark::State& state) {
  auto audio = make_pulse_audio_system();
  auto workspace = make_procfs_workspace();
  Clients clients(10);
  if (!wait_for_capturing(*audio, *workspace, clients, 10)) {
    state.SkipWithError("no sound server with ten capturing clients");
    return;
  }
  AudioStatus last = 0;
  for (auto _ : state) benchmark::DoNotOptimize(audio_activity(*audio, *workspace, last));
}
BENCHMARK(BM_PulseScan10Clients)->Unit(benchmark::kMillisecond);

void BM_PactlListSourceOutputs10Clients(benchmark::State& state) {
  Clients clients(10);
  // The clients connect first, as in the scan above; only the loop below is measured.
  if (!wait_for_capturing(*make_pulse_audio_system(), *make_procfs_workspace(), clients, 10)) {
    state.SkipWithError("no sound server with ten capturing clients");
    return;
  }
  for (auto _ : state) {
    pid_t pid = -1;
    std::vector<char*> argv{const_cast<char*>("pactl"), const_cast<char*>("list"),
                            const_cast<char*>("source-outputs"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  }
}
BENCHMARK(BM_PactlListSourceOutputs10Clients)->Unit(benchmark::kMillisecond);

// Sixty seconds of ticks every 500 ms on the real server with one capturing client: the
// process's CPU time (ticks and the server connection's thread) as a share of one core.
void BM_TickCpuOver60s(benchmark::State& state) {
  for (auto _ : state) {
    auto audio = make_pulse_audio_system();
    auto workspace = make_procfs_workspace();
    Clients clients(1);
    (void)wait_for_capturing(*audio, *workspace, clients, 1);
    DetectorConfig config;
    Detector detector(config);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    AudioStatus last = 0;
    for (auto next = start; next < start + 60s; next += 500ms) {
      std::this_thread::sleep_until(next);
      const auto activity = audio_activity(*audio, *workspace, last);
      benchmark::DoNotOptimize(detector.evaluate(DetectClock::now(), activity.input, activity.output, {}));
    }
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& r) {
      return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (cpu(after) - cpu(before)) / wall;
  }
}
BENCHMARK(BM_TickCpuOver60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kelvanto::detect

BENCHMARK_MAIN();
