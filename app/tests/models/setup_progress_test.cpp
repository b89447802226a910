#include "kelvanto/app/models/setup_progress.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app::models {
namespace {

using Json = nlohmann::ordered_json;

// A tracker on a clock the test moves; the events it sends, in order.
struct Harness {
  std::uint64_t now = 0;
  std::vector<Json> events;
  SetupProgressTracker tracker{{{"transcription", "T", 548, false}, {"speakers", "S", 33, false}},
                               [this] { return now; },
                               [this](const Json& payload) { events.push_back(payload); }};
};

TEST(SetupProgressTest, ThrottlesToOneEventPer150MsAcrossComponents) {
  Harness h;
  h.now = 100;
  h.tracker.report(0, 1000);  // within 150 ms of the start
  EXPECT_TRUE(h.events.empty());
  h.now = 150;
  h.tracker.report(1, 2000);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(
      h.events[0].dump(),
      R"({"downloaded_bytes":3000,"total_bytes":581000000,"components":[)"
      R"({"key":"transcription","label":"T","downloaded_bytes":1000,"total_bytes":548000000,"done":false},)"
      R"({"key":"speakers","label":"S","downloaded_bytes":2000,"total_bytes":33000000,"done":false}],"done":false})");
  h.now = 299;
  h.tracker.report(0, 5000);
  EXPECT_EQ(h.events.size(), 1u);
  h.now = 300;
  h.tracker.report(0, 4000);  // a lower count never lowers the component's
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1]["downloaded_bytes"], 7000);
}

TEST(SetupProgressTest, AComponentAtItsNominalSizeReportsEveryChunk) {
  Harness h;
  h.now = 10;
  h.tracker.report(0, 600'000'000);  // larger than nominal: clamped, done, sent at once
  h.tracker.report(0, 600'100'000);
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1]["components"][0]["downloaded_bytes"], 548'000'000);
  EXPECT_EQ(h.events[1]["components"][0]["done"], true);
  h.now = 20;
  h.tracker.report(1, 10);  // the throttle counts from the last event
  EXPECT_EQ(h.events.size(), 2u);
}

}  // namespace
}  // namespace kelvanto::app::models
