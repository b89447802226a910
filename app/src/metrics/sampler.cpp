#include "kelvanto/app/metrics/sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::uint64_t system_wall_ms() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
}

}  // namespace

void sample_process_metrics(const shell::WeakAppHandle& app, const std::atomic<bool>& stop,
                            MetricsRecord& record, std::uint32_t cpu_count, const SamplerSetup& setup) {
  cpu_count = std::max<std::uint32_t>(cpu_count, 1);
  const auto sleep =
      setup.sleep ? setup.sleep : [](SteadyClock::duration d) { std::this_thread::sleep_for(d); };
  const auto wall_ms = setup.wall_ms ? setup.wall_ms : system_wall_ms;

  SamplerState state;
  state.own_pid = setup.own_pid.value_or(static_cast<platform::ProcessId>(::getpid()));
  state.tracked = {state.own_pid};
  state.table = setup.make_table();
  state.history.reserve(kMetricsMaxSamples + 1);
  // The first sample needs a starting point for the processor figures; this pass is not a rebuild.
  refresh_tracked_pids(state);
  state.table->refresh(state.tracked);

  auto deadline = setup.now();
  if (stop.load(std::memory_order_acquire)) return;
  for (;;) {
    for (auto now = setup.now(); now < deadline; now = setup.now()) {
      sleep(std::min<SteadyClock::duration>(deadline - now, kMetricsSleepSlice));
      if (stop.load(std::memory_order_acquire)) return;
    }
    // Counted from now: a late sample is not made up for.
    const auto now = setup.now();
    deadline = now + setup.period;
    if (!state.last_rebuild || now - *state.last_rebuild >= kMetricsRebuildInterval) {
      refresh_tracked_pids(state);
      state.last_rebuild = now;
    }
    state.table->refresh(state.tracked);
    const auto snapshot = take_sample(state, cpu_count, wall_ms(), setup.period);
    {
      std::lock_guard lock(record.mutex);
      record.value = snapshot;
    }
    // The sample stays in the record when nobody can be told.
    if (const auto shell = app.lock()) (void)shell->emit("metrics:tick", resource_snapshot_json(snapshot));
    if (stop.load(std::memory_order_acquire)) return;
  }
}

std::shared_ptr<MetricsHandle> start_metrics_sampler(const shell::AppHandle& app, SamplerSetup setup) {
  const auto cpu_count = platform::logical_processor_count();
  auto handle = std::make_shared<MetricsHandle>();
  handle->record->value.cpu_count = cpu_count;
  handle->record->value.poll_interval_ms = static_cast<std::uint64_t>(setup.period.count());
  try {
    handle->thread.adopt(std::thread([app = app.weak(), stop = handle->thread.stop_flag(),
                                      record = handle->record, cpu_count, setup = std::move(setup)] {
      base::set_current_thread_name("kelvanto-metrics");
      // A failure ends the sampling; the record keeps the last sample.
      try {
        sample_process_metrics(app, *stop, *record, cpu_count, setup);
      } catch (const std::exception&) {
      }
    }));
  } catch (const std::system_error&) {
    // No samples in this run; start-up goes on.
  }
  return handle;
}

}  // namespace kelvanto::app
