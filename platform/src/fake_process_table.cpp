/*
 * Imitates the process table in memory: system_ holds the processes taken to exist, and table_
 * holds what the refreshes have copied from it. Calls are recorded as they come in.
 */
#include "kelvanto/platform/fake_process_table.hpp"

namespace kelvanto::platform {

void FakeProcessTable::refresh_all() {
  ++full_refreshes_;
  ProcessMap next;
  for (const auto& [pid, process] : system_) {
    ProcessStats entry = process;
    // Like the real table, a full pass leaves the figures of known processes alone.
    if (const auto known = table_.find(pid); known != table_.end()) {
      entry.cpu_percent = known->second.cpu_percent;
      entry.resident_bytes = known->second.resident_bytes;
    } else {
      entry.cpu_percent = 0;
      entry.resident_bytes = 0;
    }
    next.emplace(pid, std::move(entry));
  }
  // Replacing the whole table drops processes that are no longer in system_.
  table_ = std::move(next);
}

void FakeProcessTable::refresh(std::span<const ProcessId> pids) {
  figure_refreshes_.emplace_back(pids.begin(), pids.end());
  for (const auto pid : pids) {
    if (const auto process = system_.find(pid); process != system_.end()) {
      // Copies the full entry, so a process not yet in the table is added with its name and
      // parent.
      table_[pid] = process->second;
    } else {
      table_.erase(pid);
    }
  }
}

}  // namespace kelvanto::platform
