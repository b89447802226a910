// A note edited by hand in another editor, served by the real agent server: a block scalar with
// a line of three dashes and list entries of the person's own form are read whole, a tagged entry
// hiding none of the others.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

const std::string kHand = "01JNKQ8Y9X2V3W4T5R6P7M8N9H";

TEST(HandEditedNotes, ABlockScalarWithAFenceLineAndOddEntriesAreReadWhole) {
  TempDir temp;
  const auto vault = copy_fixture_vault("tools-vault", temp.path());
  write_file(vault / "meetings" / "2025-03-08T0900-hand.md",
             "---\nid: " + kHand +
                 "\ntitle: Hand\nstarted_at: 2025-03-08T09:00:00Z\n"
                 "summary: |\n  Before.\n  ---\n  After.\n"
                 "action_items:\n- Call Bob about the budget\n- 42\n- !x Tagged\n- text: Send the deck\n  "
                 "owner: Ana\n"
                 "tags: [edited]\n---\n\n## My notes\n\nmine\n");

  ToolServer server(temp.path(), vault);
  const auto meeting = server.call("get_meeting", {{"id", kHand}});
  ASSERT_FALSE(meeting.is_error) << meeting.text;
  EXPECT_EQ(meeting.value.at("summary"), "Before.\n---\nAfter.\n");
  EXPECT_EQ(meeting.value.at("tags"), Json::array({"edited"}));
  EXPECT_EQ(meeting.value.at("my_notes"), "mine");
  // The tagged entry is left out and hides none of the others.
  const auto& items = meeting.value.at("action_items");
  ASSERT_EQ(items.size(), 3u) << meeting.text;
  EXPECT_EQ(items[0].at("text"), "Call Bob about the budget");
  EXPECT_EQ(items[2].at("text"), "Send the deck");
}

}  // namespace
}  // namespace kelvanto::mcp::testing
