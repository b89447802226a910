// One metrics sample over the program and its companions, and one rebuild of the tracked list.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kelvanto/app/metrics/sampler.hpp"

namespace kelvanto::app {
namespace {

// Sleeping children of this process, ended with the benchmark.
class Companions {
 public:
  explicit Companions(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Companions() {
    for (const auto pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Companions(const Companions&) = delete;
  Companions& operator=(const Companions&) = delete;

 private:
  std::vector<pid_t> pids_;
};

SamplerState own_tree() {
  SamplerState state;
  state.own_pid = static_cast<platform::ProcessId>(getpid());
  state.table = platform::make_system_process_table();
  state.history.reserve(kMetricsMaxSamples);
  refresh_tracked_pids(state);
  return state;
}

void BM_MetricsSample(benchmark::State& bench) {
  const Companions companions(19);
  auto state = own_tree();
  std::uint64_t wall_ms = 0;
  for (auto _ : bench) {
    state.table->refresh(state.tracked);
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
