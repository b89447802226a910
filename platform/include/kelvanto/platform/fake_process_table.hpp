#pragma once

#include <cstddef>
#include <vector>

#include "kelvanto/platform/process_stats.hpp"

namespace kelvanto::platform {

// A process table over a made-up system: tests set the processes with their figures, and the
// refreshes copy them into the table as the real one reads them from the system.
class FakeProcessTable final : public ProcessTable {
 public:
  // Starts or changes a process of the made-up system.
  void set_process(ProcessStats process) { system_[process.pid] = std::move(process); }
  // Ends a process.
  void end_process(ProcessId pid) { system_.erase(pid); }

  void refresh_all() override;
  void refresh(std::span<const ProcessId> pids) override;
  const ProcessMap& processes() const override { return table_; }

  std::size_t full_refreshes() const { return full_refreshes_; }
  // The lists given to `refresh`, in call order.
  const std::vector<std::vector<ProcessId>>& figure_refreshes() const { return figure_refreshes_; }

 private:
  ProcessMap system_;
  ProcessMap table_;
  std::size_t full_refreshes_ = 0;
  std::vector<std::vector<ProcessId>> figure_refreshes_;
};

}  // namespace kelvanto::platform
