// One metrics sample over the program and its companions, and one rebuild of the tracked list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kelvanto/app/metrics/sampler.hpp"
#include "kelvanto/platform/child_process.hpp"

namespace kelvanto::app {
namespace {

// Times the two parts of metrics sampling on a state made for the current process: one benchmark
// refreshes the table for the tracked processes and takes a sample, the other rebuilds the tracked
// list. The state has to be made after the companions have started, because the list is filled
// here and the sampling loop does not rebuild it.
SamplerState own_tree() {
  SamplerState state;
  state.own_pid = static_cast<platform::ProcessId>(getpid());
  state.table = platform::make_system_process_table();
  state.history.reserve(kMetricsMaxSamples);
  refresh_tracked_pids(state);
  return state;
}

void BM_MetricsSample(benchmark::State& bench) {
  std::vector<std::unique_ptr<platform::ChildProcess>> companions;
  for (int i = 0; i < 19; ++i) companions.push_back(std::make_unique<platform::ChildProcess>("companion"));
  auto state = own_tree();
  std::uint64_t wall_ms = 0;
  for (auto _ : bench) {
    state.table->refresh(state.tracked);
    // The wall time is a plain counter, so successive samples are stamped 1, 2, 3 ms however long
    // they really took.
    benchmark::DoNotOptimize(take_sample(state, platform::logical_processor_count(), ++wall_ms));
  }
  bench.counters["processes"] = static_cast<double>(state.tracked.size());
}

void BM_MetricsRebuild(benchmark::State& bench) {
  auto state = own_tree();
  for (auto _ : bench) refresh_tracked_pids(state);
  bench.counters["system_processes"] = static_cast<double>(state.table->processes().size());
}

BENCHMARK(BM_MetricsSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvanto::app
