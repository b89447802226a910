// The audit record's exact text and the lenient reader of older exports.

#include "kelvanto/mcp_audit/activity_entry.hpp"

#include <gtest/gtest.h>

namespace kelvanto::mcp {
namespace {

TEST(ActivityTime, FractionOnlyWhenThereIsOneInThreeSixOrNineDigits) {
  // This second is 10:11:12 UTC on 4 March 2025; the other number in each pair is nanoseconds.
  const std::int64_t second = 1741083072;
  EXPECT_EQ(format_activity_time({second, 0}), "2025-03-04T10:11:12Z");
  // Trailing groups of three zeros are dropped: 120'000'000 leaves "120", 120'500'000 leaves
  // "120500", and one more nanosecond needs all nine digits.
  EXPECT_EQ(format_activity_time({second, 120'000'000}), "2025-03-04T10:11:12.120Z");
  EXPECT_EQ(format_activity_time({second, 120'500'000}), "2025-03-04T10:11:12.120500Z");
  EXPECT_EQ(format_activity_time({second, 120'500'001}), "2025-03-04T10:11:12.120500001Z");
}

// Compares the text itself, because parsing it first would hide a change in key order. An absent
// client_name is written as null, while the other absent optional fields are left out.
TEST(ActivityRecord, IsWrittenInItsFixedKeyOrder) {
  const std::string at = "2025-03-04T10:11:12Z";
  EXPECT_EQ(serialize_activity({2, at, ConnectedEvent{}}),
            R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"connected","client_name":null})");
  EXPECT_EQ(
      serialize_activity({2, at,
                          ToolCallEvent{std::nullopt, "unknown_tool", std::nullopt, false, "unknown_tool",
                                        std::nullopt, std::nullopt}}),
      R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"tool_call","client_name":null,"tool":"unknown_tool","ok":false,"error_class":"unknown_tool"})");
  // With everything present, request_summary stands before ok and result_count after it.
  EXPECT_EQ(
      serialize_activity({2, at,
                          ToolCallEvent{"local client", "search_meetings", "fields=query limit=5", true,
                                        std::nullopt, 3, std::nullopt}}),
      R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"tool_call","client_name":"local client","tool":"search_meetings","request_summary":"fields=query limit=5","ok":true,"result_count":3})");
  EXPECT_EQ(
      serialize_activity({2, at, RecoveryEvent{Discontinuity::uncommitted_tail}}),
      R"({"schema_version":2,"at":"2025-03-04T10:11:12Z","kind":"continuity_recovery","discontinuity":"uncommitted_tail"})");
  // Escapes: short forms, lower-case \u00xx for other controls, DEL and non-ASCII as they are.
  EXPECT_EQ(
      serialize_activity({2, at,
                          ToolCallEvent{std::nullopt, "t", "a\"\\\b\t\n\f\r\x01\x7f\xC3\xA9", true,
                                        std::nullopt, std::nullopt, std::nullopt}}),
      "{\"schema_version\":2,\"at\":\"2025-03-04T10:11:12Z\",\"kind\":\"tool_call\",\"client_name\":null,"
      "\"tool\":\"t\",\"request_summary\":\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\x7f\xC3\xA9\",\"ok\":true}");
}

// A name that is empty or just white space, Unicode spaces included, is recorded as none. Other
// names are reduced to one fixed label, so the client's own text does not reach the log.
TEST(ActivityRecord, ClientNameIsRecordedOnlyAsLocalClient) {
  EXPECT_EQ(recorded_client_name(std::nullopt), std::nullopt);
  EXPECT_EQ(recorded_client_name(""), std::nullopt);
  EXPECT_EQ(recorded_client_name(" \t\xE2\x80\x83"), std::nullopt);  // ends with an em space
  EXPECT_EQ(recorded_client_name("Claude Code"), "local client");
}

TEST(ActivityReader, AcceptsOlderAndLooserLinesButNotFaults) {
  // A line without schema_version reads as version 1, and spaces around the object are accepted.
  auto v1 = parse_activity_line(R"( {"at":"2025-03-04T10:11:12Z","kind":"connected"} )");
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, (ActivityLogEntry{1, "2025-03-04T10:11:12Z", ConnectedEvent{}}));

  // Keys may come in any order, a null error_class counts as absent, and the time text is not
  // checked. An unknown key is skipped, even with duplicate keys inside its value.
  auto call = parse_activity_line(
      R"({"kind":"tool_call","tool":"get_meeting","ok":true,"at":"x","result_count":2,"error_class":null,"extra":{"a":1,"a":2}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<ToolCallEvent>(call->event).result_count, 2u);

  // In order: an unknown kind, a missing time, a repeated known key, a tool call without its tool,
  // one without ok, a negative count, a recovery without its discontinuity, text after the object,
  // and a value that is not an object.
  const std::vector<std::string> refused = {
      R"({"at":"2025-03-04T10:11:12Z","kind":"login"})",
      R"({"kind":"connected"})",
      R"({"at":"x","kind":"connected","at":"y"})",
      R"({"at":"x","kind":"tool_call","ok":true})",
      R"({"at":"x","kind":"tool_call","tool":"t"})",
      R"({"at":"x","kind":"tool_call","tool":"t","ok":true,"result_count":-1})",
      R"({"at":"x","kind":"continuity_recovery"})",
      R"({"at":"x","kind":"connected"} trailing)",
      R"([])",
  };
  for (const auto& line : refused) EXPECT_FALSE(parse_activity_line(line)) << line;
}

}  // namespace
}  // namespace kelvanto::mcp
