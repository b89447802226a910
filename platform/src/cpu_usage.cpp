/*
 * Reports processor load as a percentage, worked out from how far the counters in /proc/stat moved
 * since the previous read. make_cpu_usage chooses between that source and a fixed list of values
 * taken from KELVANTO_TEST_CPU_LOAD. Both sources keep state between reads, so one object's result
 * depends on its earlier calls.
 */
#include "kelvanto/platform/cpu_usage.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvanto::platform {

namespace {

class ProcStatUsage final : public CpuUsage {
 public:
  double read_percent() override {
    std::ifstream in("/proc/stat");
    std::string label;
    in >> label;
    if (!in || label != "cpu") return std::nan("");
    // user nice system idle iowait irq softirq steal
    unsigned long long v[8] = {};
    for (auto& x : v) in >> x;
    if (!in) return std::nan("");
    unsigned long long total = 0;
    for (auto x : v) total += x;
    const unsigned long long idle = v[3] + v[4];
    // The saved counters start at zero, so the first read gives the average since boot. Later, a
    // total up by 200 with idle up by 150 gives 100 * (200 - 150) / 200 = 25.
    const double d_total = static_cast<double>(total - last_total_);
    const double d_idle = static_cast<double>(idle - last_idle_);
    last_total_ = total;
    last_idle_ = idle;
    // Two reads within one clock tick see no change; NaN avoids dividing by zero.
    if (d_total <= 0) return std::nan("");
    return 100.0 * (d_total - d_idle) / d_total;
  }

 private:
  unsigned long long last_total_ = 0;
  unsigned long long last_idle_ = 0;
};

class ScriptedUsage final : public CpuUsage {
 public:
  explicit ScriptedUsage(const std::string& script) {
    std::stringstream in(script);
    std::string item;
    while (std::getline(in, item, ',')) {
      char* end = nullptr;
      const double value = std::strtod(item.c_str(), &end);
      // Text that is not a number becomes NaN, the value a failed real read gives.
      values_.push_back(end != item.c_str() ? value : std::nan(""));
    }
    if (values_.empty()) values_.push_back(0.0);
  }
  double read_percent() override {
    const double value = values_[next_];
    // Stops at the last value, which then repeats for good.
    if (next_ + 1 < values_.size()) ++next_;
    return value;
  }

 private:
  std::vector<double> values_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<CpuUsage> make_cpu_usage() {
  if (const char* script = std::getenv("KELVANTO_TEST_CPU_LOAD"))
    return std::make_unique<ScriptedUsage>(script);
  return std::make_unique<ProcStatUsage>();
}

}  // namespace kelvanto::platform
