#pragma once

#include <memory>

namespace kelvanto::platform {

// Machine-wide processor usage.
class CpuUsage {
 public:
  virtual ~CpuUsage() = default;
  // Percent of all processors busy since the previous reading (since boot for the first); NaN
  // when it cannot be read.
  virtual double read_percent() = 0;
};

// The aggregate line of procfs `stat`; with KELVANTO_TEST_CPU_LOAD set, its comma-separated
// percentages in turn instead, the last one repeating ("nan" for an unreadable value).
std::unique_ptr<CpuUsage> make_cpu_usage();

}  // namespace kelvanto::platform
