// The real program started headless on a generated vault whose index is built: from the process
// start to its bridge line, against the limit of one stat per note file and opening the index.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../../vault/bench/scan_bench_vault.hpp"
#include "../tests/program_harness.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;

// A data folder whose index of the generated vault the program built in an earlier run.
struct WarmDesktop {
  testing::TempDir dir;
  testing::ProgramEnvironment environment;

  explicit WarmDesktop(vault::bench::BenchVault& vault) {
    environment.variables = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                             {"KELVANTO_VAULT", vault.root().string()},
                             {"KELVANTO_LOG", "warn"}};
    testing::Program first(environment);
    if (!first.wait_for_bridge(std::chrono::minutes(10))) std::abort();
    first.invoke("list_notes");  // waits for the first scan
    first.invoke("quit_app");
    first.wait_for_exit(std::chrono::minutes(1));
  }
};

void BM_DesktopStartToBridgeWarm(benchmark::State& state) {
  auto& vault = vault::bench::BenchVault::shared(static_cast<int>(state.range(0)));
  WarmDesktop desktop(vault);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto program = std::make_unique<testing::Program>(desktop.environment);
    if (!program->wait_for_bridge(std::chrono::minutes(1))) state.SkipWithError("no bridge line");
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    program->invoke("list_notes");
    program->invoke("quit_app");
    program->wait_for_exit(std::chrono::minutes(1));
    state.ResumeTiming();
  }
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(BM_DesktopStartToBridgeWarm)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Its peer in the same run: the walk with one stat per note file, and the index opened.
void BM_StatEveryNoteAndOpenIndexForDesktop(benchmark::State& state) {
  auto& vault = vault::bench::BenchVault::shared(static_cast<int>(state.range(0)));
  const fs::path index = [&] {
    auto opened = vault.open();
    (void)vault::scan_and_index(*opened);
    return opened->index_path();
  }();
  for (auto _ : state) {
    if (!vault::bench::stat_every_note_and_open_index(vault.root(), index))
      state.SkipWithError("the walk or the index failed");
  }
}
BENCHMARK(BM_StatEveryNoteAndOpenIndexForDesktop)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kelvanto::app
