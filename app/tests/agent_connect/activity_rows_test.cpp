// Activity records as the view's rows: nulls for what a kind lacks, times in UTC with "+00:00".
#include "kelvanto/app/agent_connect/activity_rows.hpp"

#include <gtest/gtest.h>

namespace kelvanto::app::agent_connect {
namespace {

mcp::ActivityLogEntry entry_at(std::string at, mcp::ActivityEvent event) {
  return mcp::ActivityLogEntry{2, std::move(at), std::move(event)};
}

TEST(ActivityRowsTest, KindsAndTimes) {
  // 12:00 at +02:00 is 10:00 in UTC, so the hour moves along with the offset. The row holds the
  // same eight keys for both kinds, here with null in six of them.
  const auto connected =
      activity_row_from_entry(entry_at("2025-03-04T12:00:00+02:00", mcp::ConnectedEvent{}));
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->dump(),
            R"({"at":"2025-03-04T10:00:00+00:00","client_name":null,"kind":"connected","tool":null,)"
            R"("request_summary":null,"ok":null,"error_class":null,"result_count":null})");

  mcp::ToolCallEvent call;
  call.client_name = "local client";
  call.tool = "search_meetings";
  call.ok = false;
  call.error_class = "invalid_request";
  // The expected row has no key for the proposal commit, so setting it checks that it stays out of
  // the view.
  call.proposal_commit = "01JP4A00000000000000000001";
  const auto failed = activity_row_from_entry(entry_at("2025-03-04T10:11:12.120Z", call));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->dump(),
            R"({"at":"2025-03-04T10:11:12.120+00:00","client_name":"local client","kind":"tool_call",)"
            R"("tool":"search_meetings","request_summary":null,"ok":false,"error_class":"invalid_request",)"
            R"("result_count":null})");

  // Fractions keep their digits: .120 above isn't shortened to .12, and six digits aren't rounded
  // to three.
  EXPECT_EQ((*activity_row_from_entry(entry_at("2025-03-04T10:11:12.000005Z", mcp::ConnectedEvent{})))["at"],
            "2025-03-04T10:11:12.000005+00:00");
  // A recovery record gives no row, so a caller has to handle the empty result.
  EXPECT_FALSE(activity_row_from_entry(entry_at("2025-03-04T10:11:12Z", mcp::RecoveryEvent{})).has_value());
}

}  // namespace
}  // namespace kelvanto::app::agent_connect
