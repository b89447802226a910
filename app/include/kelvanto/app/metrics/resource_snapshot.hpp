#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/guarded.hpp"

namespace kelvanto::app {

struct ProcessMetric {
  std::string name;
  std::uint32_t pid = 0;
  float cpu_pct = 0;
  std::uint32_t mem_mb = 0;
};

struct HistoryPoint {
  float cpu_pct = 0;
  std::uint32_t mem_mb = 0;
  std::uint64_t ts_ms = 0;
};

// The program's own resource use: the payload of "metrics:tick".
struct ResourceSnapshot {
  float cpu_pct = 0;
  std::uint32_t mem_mb = 0;
  std::vector<ProcessMetric> processes;
  std::vector<HistoryPoint> history;
  bool has_data = false;
  std::uint64_t poll_interval_ms = 3000;
  std::uint64_t max_samples = 600;
  std::uint32_t cpu_count = 1;
};

// Every key of the snapshot and of its entries is required; unknown keys are ignored.
std::optional<ResourceSnapshot> parse_resource_snapshot(std::string_view json);

// Compact JSON, every key in the payload's order; f32 figures in their shortest form ("18.75",
// "0.0"). Process names must be valid UTF-8.
std::string write_resource_snapshot(const ResourceSnapshot& snapshot);
// The same as a command reply or event payload.
nlohmann::ordered_json resource_snapshot_json(const ResourceSnapshot& snapshot);

// The newest sample, shared by the sampler and its readers; locked only to copy.
using MetricsRecord = Guarded<ResourceSnapshot>;

ResourceSnapshot metrics_snapshot(const MetricsRecord& record);

}  // namespace kelvanto::app
