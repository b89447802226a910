#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kelvanto::platform {

using ProcessId = std::uint32_t;

struct ProcessStats {
  ProcessId pid = 0;
  std::optional<ProcessId> parent;  // none for the system's first processes
  std::string name;                 // as the system reports it, invalid UTF-8 replaced
  // Share of one logical processor since the previous figures refresh of this process, in percent
  // (above 100 when it runs on several processors); 0 on its first figures refresh.
  float cpu_percent = 0;
  std::uint64_t resident_bytes = 0;
};

using ProcessMap = std::map<ProcessId, ProcessStats>;

// A table of the system's processes, refreshed on request.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Re-reads which processes exist, with their parents and names; ended ones leave the table.
  // Processor and memory figures of known processes stay as they were: a full pass right before
  // a figures refresh would otherwise measure the processor over a few milliseconds.
  virtual void refresh_all() = 0;
  // Re-reads the processor and memory figures of these processes, adding ones not yet in the
  // table; those that have ended leave it.
  virtual void refresh(std::span<const ProcessId> pids) = 0;

  virtual const ProcessMap& processes() const = 0;

  const ProcessStats* find(ProcessId pid) const {
    const auto& all = processes();
    const auto it = all.find(pid);
    return it == all.end() ? nullptr : &it->second;
  }
};

// The table over procfs.
std::unique_ptr<ProcessTable> make_system_process_table();

// The number of logical processors online; 1 when the system reports none or cannot be asked.
std::uint32_t logical_processor_count();

}  // namespace kelvanto::platform
