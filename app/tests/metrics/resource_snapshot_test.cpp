/*
 * Checks the snapshot's JSON in both directions against one literal text: written directly,
 * printed through the JSON object, and written again after parsing. Comparing text covers key
 * order and number format together.
 */
#include "kelvanto/app/metrics/resource_snapshot.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app {
namespace {

TEST(ResourceSnapshotJson, WritesEveryKeyInOrderWithShortestFloatsAndReadsBack) {
  ResourceSnapshot snapshot;
  snapshot.cpu_pct = 18.75f;
  snapshot.mem_mb = 2;
  // 0.1f is the telling figure: widened to double it would print as 0.10000000149011612. The
  // quotes in the second name check escaping on the way out and back.
  snapshot.processes = {{"kelvanto", 4242, 0.1f, 2}, {"asr \"helper\"", 4300, 0.0f, 0}};
  snapshot.history = {{0.0f, 1, 1'700'000'000'000}, {18.75f, 2, 1'700'000'003'000}};
  snapshot.has_data = true;
  snapshot.cpu_count = 8;
  const std::string expected =
      R"({"cpu_pct":18.75,"mem_mb":2,"processes":[{"name":"kelvanto","pid":4242,"cpu_pct":0.1,"mem_mb":2},)"
      R"({"name":"asr \"helper\"","pid":4300,"cpu_pct":0.0,"mem_mb":0}],)"
      R"("history":[{"cpu_pct":0.0,"mem_mb":1,"ts_ms":1700000000000},)"
      R"({"cpu_pct":18.75,"mem_mb":2,"ts_ms":1700000003000}],)"
      R"("has_data":true,"poll_interval_ms":3000,"max_samples":600,"cpu_count":8})";
  EXPECT_EQ(write_resource_snapshot(snapshot), expected);
  // Replies and events go out through nlohmann's printer: the figures must not widen to double.
  EXPECT_EQ(resource_snapshot_json(snapshot).dump(), expected);

  const auto read = parse_resource_snapshot(expected);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(write_resource_snapshot(*read), expected);
}

}  // namespace
}  // namespace kelvanto::app
