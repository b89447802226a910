// Turns the table's figures of the tracked processes into one snapshot.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvanto/app/metrics/sampler.hpp"

namespace kelvanto::app {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// Per processor; a negative or undefined figure counts as idle.
float share_of_machine(float percent_of_one, std::uint32_t cpu_count) {
  const float share = percent_of_one / static_cast<float>(cpu_count);
  return share >= 0 ? share : 0;
}

// To the nearest MiB, halves up.
std::uint32_t rounded_mib(std::uint64_t bytes) {
  const std::uint64_t mib = bytes > UINT64_MAX - kMiB / 2 ? UINT64_MAX / kMiB : (bytes + kMiB / 2) / kMiB;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(mib, std::numeric_limits<std::uint32_t>::max()));
}

// Busiest first; equal processor shares by memory.
bool busier(const ProcessMetric& a, const ProcessMetric& b) {
  if (a.cpu_pct > b.cpu_pct) return true;
  if (a.cpu_pct < b.cpu_pct) return false;
  return a.mem_mb > b.mem_mb;
}

}  // namespace

ResourceSnapshot take_sample(SamplerState& state, std::uint32_t cpu_count, std::uint64_t wall_ms,
                             std::chrono::milliseconds period) {
  ResourceSnapshot snapshot;
  float total_percent = 0;
  std::uint64_t total_bytes = 0;
  for (const auto pid : state.tracked) {
    const auto* process = state.table->find(pid);
    if (process == nullptr) continue;  // ended since the list was built
    snapshot.processes.push_back({process->name, pid, share_of_machine(process->cpu_percent, cpu_count),
                                  rounded_mib(process->resident_bytes)});
    // One undefined figure would make the whole total undefined, and so zero.
    total_percent += process->cpu_percent >= 0 ? process->cpu_percent : 0;
    total_bytes = total_bytes > UINT64_MAX - process->resident_bytes ? UINT64_MAX
                                                                     : total_bytes + process->resident_bytes;
  }
  std::stable_sort(snapshot.processes.begin(), snapshot.processes.end(), busier);
  snapshot.cpu_pct = share_of_machine(total_percent, cpu_count);
  snapshot.mem_mb = rounded_mib(total_bytes);

  state.history.push_back({snapshot.cpu_pct, snapshot.mem_mb, wall_ms});
  if (state.history.size() > kMetricsMaxSamples) state.history.erase(state.history.begin());
  snapshot.history = state.history;
  snapshot.has_data = state.history.size() > 1;
  snapshot.poll_interval_ms = static_cast<std::uint64_t>(period.count());
  snapshot.max_samples = kMetricsMaxSamples;
  snapshot.cpu_count = cpu_count;
  return snapshot;
}

}  // namespace kelvanto::app
