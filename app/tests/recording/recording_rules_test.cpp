// The pure rules of recording control: the silent-lane verdict and the options of start and stop.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../src/recording/start/capture_options.hpp"
#include "kelvanto/app/recording/level_loop.hpp"

namespace kelvanto::app {
namespace {

// A lane's quiet time is elapsed time less its last audible stamp. It is reported once that
// reaches 30 s if it was never heard, or 120 s if it was, provided the other lane was heard
// recently. Both limits are inclusive: 30,000 reports and 29,999 does not.
TEST(SilentLaneVerdict, ReportsALaneOnlyWhileTheOtherIsHeard) {
  struct Case {
    // A last audible stamp of 0 means the lane was never heard, which selects the shorter limit.
    LaneQuiet quiet;  // elapsed, mic last audible, system present, system last audible
    SilentLane verdict;
  } cases[] = {
      {{29'999, 29'000, true, 0}, SilentLane::none},       // too early
      {{60'000, 59'000, false, 0}, SilentLane::none},      // no system lane
      {{30'000, 29'000, true, 0}, SilentLane::system},     // system never heard: 30 s
      {{60'000, 59'000, true, 10'000}, SilentLane::none},  // heard once: 120 s limit
      {{130'000, 129'000, true, 10'000}, SilentLane::system},
      {{130'000, 90'000, true, 10'000}, SilentLane::none},  // both quiet 30 s
      {{60'000, 0, true, 59'000}, SilentLane::mic},         // mic never heard
      {{100'000, 10'000, true, 99'000}, SilentLane::none},  // mic heard: not yet 120 s
      {{130'000, 10'000, true, 129'000}, SilentLane::mic},
      {{40'000, 45'000, true, 0}, SilentLane::system},  // a later stamp counts as quiet 0
  };
  // With 130,000 elapsed and the system last heard at 10,000, its quiet time is exactly 120 s. A
  // mic stamp of 129,000 makes that a system verdict; 90,000 leaves the mic quiet for 40 s as
  // well, so there is none.
  for (const auto& c : cases) {
    EXPECT_EQ(silent_lane_verdict(c.quiet), c.verdict)
        << c.quiet.elapsed_ms << " " << c.quiet.mic_last_audible_ms << " " << c.quiet.system_last_audible_ms;
  }
}

// Missing and null options both succeed with no value, which is distinct from a refusal. Unknown
// keys in an object are ignored.
TEST(CaptureOptions, ObjectArrayOrNothing) {
  using nlohmann::json;
  const auto read = [](std::string_view args) { return recording::read_capture_options(json::parse(args)); };
  EXPECT_EQ(read("{}").value(), std::nullopt);
  EXPECT_EQ(read(R"({"options": null})").value(), std::nullopt);
  const auto object =
      read(R"({"options": {"mic_device_id": "USB", "system_audio": true, "other": 1}})").value();
  ASSERT_TRUE(object);
  EXPECT_EQ(object->mic_device_id, "USB");
  EXPECT_TRUE(object->system_audio);
  // Null is accepted for the device and means none was chosen, whereas system_audio refuses null
  // below.
  EXPECT_EQ(read(R"({"options": {"mic_device_id": null}})").value()->mic_device_id, std::nullopt);
  // An array is read by position, system_audio first and the device second, the reverse of the
  // order in the object above.
  const auto array = read(R"({"options": [false, "Built-in"]})").value();
  ASSERT_TRUE(array);
  EXPECT_EQ(array->mic_device_id, "Built-in");

  // The messages are compared word for word. Strings are shown in double quotes and integers in
  // backticks, and an array of the wrong length is refused rather than cut short.
  for (const auto& [args, why] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"options": {"system_audio": "yes"}})", R"(invalid type: string "yes", expected a boolean)"},
           {R"({"options": {"system_audio": null}})", "invalid type: null, expected a boolean"},
           {R"({"options": {"mic_device_id": 3}})", "invalid type: integer `3`, expected a string"},
           {R"({"options": [true, "a", 1]})",
            "invalid length 3, expected struct CaptureOptions with 2 elements"},
           {R"({"options": "mic"})", R"(invalid type: string "mic", expected struct CaptureOptions)"},
       }) {
    // The prefix names the argument and the command and is the same for each case; just the reason
    // after the colon varies.
    const auto refused = read(args);
    ASSERT_FALSE(refused) << args;
    EXPECT_EQ(refused.error(), fmt::format("invalid args `options` for command `start_capture`: {}", why));
  }

  // Stop options follow the same rules with one field, so a one-element array is the title.
  const auto stop = [](std::string_view args) { return recording::read_stop_options(json::parse(args)); };
  EXPECT_EQ(stop(R"({"options": {"title": "Weekly"}})").value()->title, "Weekly");
  EXPECT_EQ(stop(R"({"options": ["Weekly"]})").value()->title, "Weekly");
  EXPECT_EQ(stop(R"({"options": {"title": null}})").value()->title, std::nullopt);
  EXPECT_EQ(
      stop(R"({"options": ["a", "b"]})").error(),
      "invalid args `options` for command `stop_capture`: invalid length 2, expected struct StopOptions "
      "with 1 element");
}

}  // namespace
}  // namespace kelvanto::app
