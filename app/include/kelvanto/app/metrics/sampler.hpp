#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/metrics/resource_snapshot.hpp"
#include "kelvanto/platform/process_stats.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

inline constexpr std::chrono::milliseconds kMetricsPollInterval{3000};
inline constexpr std::size_t kMetricsMaxSamples = 600;
// Sleeps are cut into slices this long so a stop is noticed promptly.
inline constexpr std::chrono::milliseconds kMetricsSleepSlice{250};
// The tracked processes are looked for again after this long.
inline constexpr std::chrono::seconds kMetricsRebuildInterval{30};

// Where the sampler gets its processes and time from; the defaults are the real ones.
struct SamplerSetup {
  std::function<std::unique_ptr<platform::ProcessTable>()> make_table = platform::make_system_process_table;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // empty: this thread sleeps
  // Milliseconds since the Unix epoch (0 before it); empty: the system clock.
  std::function<std::uint64_t()> wall_ms;
  std::chrono::milliseconds period = kMetricsPollInterval;
  // Empty: this program.
  std::optional<platform::ProcessId> own_pid;
};

// What the sampling thread keeps between samples.
struct SamplerState {
  platform::ProcessId own_pid = 0;
  std::unique_ptr<platform::ProcessTable> table;
  std::vector<platform::ProcessId> tracked;
  std::optional<std::chrono::steady_clock::time_point> last_rebuild;
  std::vector<HistoryPoint> history;
};

// A fresh handle whose record holds the initial value, and the "kelvanto-metrics" thread running
// `sample_process_metrics` on it. When the thread cannot be started the handle has none.
std::shared_ptr<MetricsHandle> start_metrics_sampler(const shell::AppHandle& app, SamplerSetup setup = {});

// The thread body: one sample per period into `record`, each also emitted as "metrics:tick",
// until `stop` is set. The application is held only while an event goes out.
void sample_process_metrics(const shell::WeakAppHandle& app, const std::atomic<bool>& stop,
                            MetricsRecord& record, std::uint32_t cpu_count, const SamplerSetup& setup = {});

// Tracks the own process and all its descendants, from a full pass over the system's processes.
void refresh_tracked_pids(SamplerState& state);

// One sample from the table's current figures of the tracked processes; appends its point to the
// history, which keeps the newest `kMetricsMaxSamples`.
ResourceSnapshot take_sample(SamplerState& state, std::uint32_t cpu_count, std::uint64_t wall_ms,
                             std::chrono::milliseconds period = kMetricsPollInterval);

}  // namespace kelvanto::app
