/*
 * Drives the Detector with made-up sets of capturing, playing and in-call identifiers and a clock
 * advanced by hand, so seconds of debounce pass without sleeping. The debounce tests call evaluate
 * once per 500 ms step and check the transitions it returns, while the confidence table calls the
 * scoring directly. A Detector keeps state between evaluate calls, so the order of the loops
 * within a test matters.
 */
#include "kelvanto/detect/detector.hpp"

#include <gtest/gtest.h>

#include "kelvanto/base/json_writer.hpp"

namespace kelvanto::detect {
namespace {

using namespace std::chrono_literals;

DetectorConfig own_config() {
  DetectorConfig config;
  config.ignored_bundle_ids = {"ing.kelvanto.app"};
  return config;
}

// Ticks every 500 ms with the same snapshot; returns the 1-based tick of the first transition.
int first_transition_tick(Detector& detector, DetectClock::time_point& now, const BundleSet& input,
                          TransitionKind kind, int max_ticks = 40) {
  // The count starts afresh on each call, but now belongs to the caller and moves on even on the
  // matching tick, so successive calls form one timeline.
  for (int tick = 1; tick <= max_ticks; ++tick) {
    const auto transitions = detector.evaluate(now, input, {}, {});
    now += 500ms;
    for (const auto& t : transitions) {
      if (t.kind == kind) return tick;
    }
  }
  return -1;
}

// The seventh tick comes 6 x 500 ms = 3 s after the first, the eleventh 10 x 500 ms = 5 s after
// the first empty snapshot.
TEST(DetectorTest, StartsOnTheSeventhTickAndEndsOnTheEleventh) {
  Detector detector(own_config());
  DetectClock::time_point now{};
  EXPECT_EQ(first_transition_tick(detector, now, {"org.example.rec"}, TransitionKind::Started), 7);
  EXPECT_EQ(first_transition_tick(detector, now, {}, TransitionKind::Ended), 11);
}

TEST(DetectorTest, ConfidenceTable) {
  const Detector detector(own_config());
  struct Row {
    std::string id;
    bool output;
    bool in_call;
    bool input = true;
    float expected;
  };
  // Capturing alone gives 0.6 and playing as well 0.8; the Zoom id adds 0.1 and a call 0.2, capped
  // at 1.0. Without input the score is 0 even in a call. The configured ignore list is matched by
  // exact case, so ING.kelvanto.app still scores 0.6.
  const std::vector<Row> rows = {
      {"org.example.rec", false, false, true, 0.6f},
      {"us.zoom.xos", false, false, true, 0.6f + 0.1f},
      {"org.example.rec", true, false, true, 0.8f},
      {"us.zoom.xos", true, false, true, 0.8f + 0.1f},
      {"us.zoom.xos", true, true, true, 1.0f},
      {"us.zoom.xos", false, true, false, 0.0f},  // in a call but not capturing
      {"COM.MICROSOFT.VSCODE", false, false, true, 0.0f},
      {"ing.kelvanto.app", false, false, true, 0.0f},
      {"ING.kelvanto.app", false, false, true, 0.6f},
  };
  for (const auto& row : rows) {
    BundleSet input, output, in_call;
    if (row.input) input.insert(row.id);
    if (row.output) output.insert(row.id);
    if (row.in_call) in_call.insert(row.id);
    // The comparison is exact, so expected values are written as the same float sums: 0.6f + 0.1f
    // is not 0.7f.
    EXPECT_EQ(detector.confidence(row.id, input, output, in_call), row.expected) << row.id;
  }
  // The written forms the prompts carry.
  EXPECT_EQ(base::json::format_f32(0.6f + 0.1f), "0.70000005");
  EXPECT_EQ(base::json::format_f32(std::min(0.8f + 0.1f + 0.2f, 1.0f)), "1.0");
}

TEST(DetectorTest, ABreakRestartsTheStartDebounceAndMiddleValuesKeepAMeeting) {
  Detector detector(own_config());
  DetectClock::time_point now{};
  const BundleSet zoom{"us.zoom.xos"};
  for (int i = 0; i < 5; ++i, now += 500ms) EXPECT_TRUE(detector.evaluate(now, zoom, {}, {}).empty());
  // This one empty tick at 2.5 s discards the five before it; if they still counted, Started would
  // come before the seventh tick of the next run.
  EXPECT_TRUE(detector.evaluate(now, {}, {}, {}).empty());
  now += 500ms;
  EXPECT_EQ(first_transition_tick(detector, now, zoom, TransitionKind::Started), 7);

  // Losing the in-call sign (1.0 to 0.8) keeps it active; so does anything at or above 0.40.
  for (int i = 0; i < 20; ++i, now += 500ms) {
    // Input plus output scores 0.9 here, and twenty ticks go well past the eleven that an ending
    // takes.
    EXPECT_TRUE(detector.evaluate(now, zoom, zoom, {}).empty());
  }
  const auto report = detector.report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].active);
  // The report carries the latest score, not the 0.7 the meeting started with.
  EXPECT_EQ(report[0].confidence, 0.8f + 0.1f);
}

TEST(DetectorTest, ThresholdsAreInclusiveForStartAndStrictForEnd) {
  DetectorConfig config = own_config();
  config.start_threshold = 0.6f;
  config.end_threshold = 0.6f;  // an active candidate at exactly 0.6 stays active
  Detector detector(config);
  DetectClock::time_point now{};
  EXPECT_EQ(first_transition_tick(detector, now, {"org.example.rec"}, TransitionKind::Started), 7);
  for (int i = 0; i < 20; ++i, now += 500ms)
    EXPECT_TRUE(detector.evaluate(now, {"org.example.rec"}, {}, {}).empty());
}

TEST(DetectorTest, TwoMeetingsRunSideBySideAndTheReportRanksThem) {
  Detector detector(own_config());
  DetectClock::time_point now{};
  std::vector<CandidateTransition> started;
  for (int i = 0; i < 7; ++i, now += 500ms) {
    for (auto& t : detector.evaluate(now, {"us.zoom.xos", "org.mozilla.firefox", "org.example.a"},
                                     {"org.mozilla.firefox"}, {}))
      started.push_back(t);
  }
  // Three over all seven ticks: the candidates debounce independently and each starts once.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(platform_of("us.zoom.xos"), Platform::zoom);
  EXPECT_EQ(platform_of("org.mozilla.firefox"), Platform::none);
  const auto report = detector.report();
  ASSERT_EQ(report.size(), 3u);
  // Highest confidence first: 0.8 with output, then 0.7 for Zoom, then 0.6 for input alone.
  EXPECT_EQ(report[0].bundle_id, "org.mozilla.firefox");
  EXPECT_EQ(report[1].bundle_id, "us.zoom.xos");
  EXPECT_EQ(report[2].bundle_id, "org.example.a");

  std::vector<CandidateTransition> ended;
  for (int i = 0; i < 11; ++i, now += 500ms) {
    for (auto& t : detector.evaluate(now, {"org.example.a"}, {}, {})) ended.push_back(t);
  }
  // Eleven ticks without input end two of them, once each; org.example.a keeps capturing and must
  // not appear.
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& t : ended) {
    EXPECT_EQ(t.kind, TransitionKind::Ended);
    EXPECT_EQ(t.confidence, 0.0f);
  }
}

}  // namespace
}  // namespace kelvanto::detect
