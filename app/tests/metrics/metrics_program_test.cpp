// The sampler in the real program, seen through the loopback bridge.
#include <gtest/gtest.h>

#include "../program_harness.hpp"
#include "kelvanto/app/metrics/resource_snapshot.hpp"

namespace kelvanto::app {
namespace {

using testing::EventStream;
using testing::Program;
using testing::TempDir;

bool lists_the_program(const ResourceSnapshot& snapshot) {
  return std::ranges::any_of(snapshot.processes, [](const ProcessMetric& p) { return p.name == "kelvanto"; });
}

TEST(MetricsProgramTest, AnswersTheFirstRecordAndTicksEveryPeriod) {
  TempDir dir;
  Program program({{{"XDG_DATA_HOME", (dir.path() / "data").string()},
                    {"KELVANTO_VAULT", (dir.path() / "vault").string()},
                    {"HOME", (dir.path() / "home").string()}},
                   std::nullopt});
  ASSERT_TRUE(program.wait_for_bridge()) << program.error_output();
  EventStream events(program);
  ASSERT_TRUE(events.wait_connected());

  const auto reply = program.invoke_ordered("get_resource_metrics");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply["ok"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_pct", "mem_mb", "processes", "history", "has_data",
                                            "poll_interval_ms", "max_samples", "cpu_count"}));
  const auto record = parse_resource_snapshot(reply["ok"].dump());
  ASSERT_TRUE(record.has_value()) << reply.dump();
  // The first sample is taken at start-up; the bridge may answer just before or after it.
  EXPECT_LE(record->history.size(), 1U);
  EXPECT_FALSE(record->has_data);
  EXPECT_EQ(record->poll_interval_ms, 3000U);
  EXPECT_EQ(record->max_samples, 600U);
  EXPECT_GE(record->cpu_count, 1U);
  if (!record->history.empty()) {
    EXPECT_TRUE(lists_the_program(*record));
  }

  // Usually the second sample; the first when its event went out after the stream connected.
  const auto tick = events.wait_event("metrics:tick");
  ASSERT_TRUE(tick.has_value());
  const auto sample = parse_resource_snapshot(*tick);
  ASSERT_TRUE(sample.has_value()) << *tick;
  ASSERT_GE(sample->history.size(), 1U);
  EXPECT_EQ(sample->has_data, sample->history.size() >= 2);
  EXPECT_TRUE(lists_the_program(*sample));
  EXPECT_GT(sample->mem_mb, 0U);

  EXPECT_EQ(program.invoke("quit_app"), nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(program.wait_for_exit(), 0) << program.error_output();
}

}  // namespace
}  // namespace kelvanto::app
