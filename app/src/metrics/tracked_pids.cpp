#include <set>

#include "kelvanto/app/metrics/sampler.hpp"

namespace kelvanto::app {

void refresh_tracked_pids(SamplerState& state) {
  state.table->refresh_all();
  std::set<platform::ProcessId> tracked{state.own_pid};
  // A pass finds one more generation; a child listed before its parent waits for the next pass.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, process] : state.table->processes()) {
      if (process.parent && tracked.contains(*process.parent) && tracked.insert(pid).second) added = true;
    }
  }
  state.tracked.assign(tracked.begin(), tracked.end());
}

}  // namespace kelvanto::app
