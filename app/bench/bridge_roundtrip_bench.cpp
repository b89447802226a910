// Round trip of a command through the loopback bridge of the real program: HTTP request, main
// thread hand-off, dispatch and reply. Reports the median and the 99th percentile per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../tests/program_harness.hpp"

namespace kelvanto::app {
namespace {

struct RunningProgram {
  testing::TempDir dir;
  std::unique_ptr<testing::Program> program;

  RunningProgram() {
    testing::ProgramEnvironment environment{{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                                             {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                                             {"KELVANTO_LOG", "warn"}},
                                            std::nullopt};
    program = std::make_unique<testing::Program>(environment);
    if (!program->wait_for_bridge()) std::abort();
  }
  ~RunningProgram() {
    program->invoke("quit_app");
    program->wait_for_exit();
  }
};

// Started and quit around each benchmark rather than by a static's destructor at exit: by then the
// HTTP library's own statics, made during the first request, are gone and the quit request crashes.
std::unique_ptr<RunningProgram> running;
void start_program(const benchmark::State&) {
  running = std::make_unique<RunningProgram>();
}
void quit_program(const benchmark::State&) {
  running.reset();
}

void round_trip(benchmark::State& state, const char* command) {
  auto& program = *running->program;
  auto http = program.client();
  const httplib::Headers headers{{"Authorization", "Bearer " + program.token()}};
  const std::string path = std::string("/invoke/") + command;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto response = http.Post(path.c_str(), headers, "{}", "application/json");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!response || response->status != 200) {
      state.SkipWithError("the bridge did not answer");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_QuickCommandRoundTrip(benchmark::State& state) {
  round_trip(state, "enrollment_phrase");
}
void BM_GetSettingsRoundTrip(benchmark::State& state) {
  round_trip(state, "get_settings");
}

BENCHMARK(BM_QuickCommandRoundTrip)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->Setup(start_program)
    ->Teardown(quit_program);
BENCHMARK(BM_GetSettingsRoundTrip)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->Setup(start_program)
    ->Teardown(quit_program);

}  // namespace
}  // namespace kelvanto::app

BENCHMARK_MAIN();
