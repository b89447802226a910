// The action-item and topic tools through the real server on a fixture vault, with two rows
// slipped into the index by hand: one whose meeting has no note row, one with an unreadable due date.

#include <gtest/gtest.h>

#include "tool_router_test_support.hpp"

namespace kelvanto::mcp::testing {
namespace {

// Must stay above kRetro, which copies it during static initialisation; within one file that runs
// in order of definition. These ids are not ULIDs, so the items can be listed but get_action_item
// refuses them.
const std::string kRetroItems[] = {"ai-0000", "ai-0001", "ai-0002", "ai-0003", "ai-0004",
                                   "ai-0005", "ai-0006", "ai-0007", "ai-0008", "ai-0009",
                                   "ai-0010", "ai-0011", "ai-0012"};
const std::string kPlan = "01JP4B0000000000000000BBB1";
const std::string kDraft = "01JP4A0000000000000000AAA1";
const std::string kEmail = "01JP4A0000000000000000AAA2";
const std::string kBook = "01JP4A0000000000000000AAA3";
// This id and the next two belong to the rows inserted by SetUpTestSuite().
const std::string kBadDate = "01JP4A0000000000000000AAA4";
const std::string kBlankDue = "01JP4A0000000000000000AAA5";
const std::string kOrphan = "01JP4Z0000000000000000ZZZ1";

// Joins the groups in the order given. Order matters, because the tests compare whole lists and so
// check the sorting as well.
std::vector<std::string> ids(std::initializer_list<std::vector<std::string>> groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
  return out;
}
const std::vector<std::string> kRetro(std::begin(kRetroItems), std::end(kRetroItems));

// at() throws on a missing key, so a reply of the wrong shape fails the test.
std::vector<std::string> listed_ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& row : reply.at("action_items")) out.push_back(row.at("action_item_id"));
  return out;
}

// Shared by the list and the single-item tests, which must give the same row. The written due text
// "Friday" is reported beside the resolved date in due_date.
const Json kDraftRow = {
    {"action_item_id", kDraft},
    {"created", "2025-03-04T09:40:00+00:00"},
    {"due", "Friday"},
    {"due_date", "2025-02-28"},
    {"meeting_id", "kelvanto:meeting/01JP4A00000000000000000001"},
    {"owner", "Ana Souza"},
    {"path", "meetings/2025-03-04-pricing.md"},
    {"section", "action_items"},
    {"started_at", "2025-03-04T09:30:00+00:00"},
    {"status", "in_progress"},
    {"text", "Draft the tier table"},
    {"title", "Pricing review"},
    {"topics", {"Pricing"}},
};

// One vault and one server serve the whole suite, so its tests must not change the vault.
class ActionItemTools : public SharedToolServerSuite {
 protected:
  static void SetUpTestSuite() {
    temp_ = std::make_unique<TempDir>();
    auto vault = copy_fixture_vault("people-vault", temp_->path());
    server_ = std::make_unique<ToolServer>(temp_->path(), vault);
    // The scan has to be over before rows are inserted, as it may still be writing the same index.
    server_->wait_for_start_up_scan();
    const std::string pricing = "'01JP4A00000000000000000001'";
    // Positions 3 and 4 place the two rows after the other items of the pricing meeting. The first
    // has no due text and an unreadable due_date, the second a due text of blanks and no date. The
    // third points at the note id GONE, which has no note row, so neither tool may return it.
    sql_exec(vault / ".kelvanto" / "index.sqlite",
             "INSERT INTO action_items(note_id, ord, item_id, text, status, due, due_date) VALUES (" +
                 pricing + ", 3, '" + kBadDate + "', 'Bad date', 'todo', NULL, 'March 1'), (" + pricing +
                 ", 4, '" + kBlankDue + "', 'Blank due', 'todo', '   ', NULL), ('GONE', 0, '" + kOrphan +
                 "', 'Orphan', 'todo', NULL, NULL)");
  }
};

TEST_F(ActionItemTools, ListsNewestMeetingFirstWithLegacyIdsAndExactRows) {
  auto reply = call("list_action_items", Json::object());
  ASSERT_FALSE(reply.is_error) << reply.text;
  // Retro and Planning start together; Retro's greater id puts it first.
  EXPECT_EQ(listed_ids(reply.value), ids({kRetro, {kPlan, kDraft, kEmail, kBook, kBadDate, kBlankDue}}));
  // The list has 19 rows: Retro at 0 to 12, kPlan at 13, then the pricing items from kDraft at 14
  // to kBlankDue at 18. kOrphan is not among them.
  const Json& rows = reply.value.at("action_items");
  // An item without an owner or due date leaves those keys out instead of sending null.
  EXPECT_EQ(rows.at(12), (Json{{"action_item_id", "ai-0012"},
                               {"meeting_id", "kelvanto:meeting/01JP4C00000000000000000003"},
                               {"path", "meetings/2025-03-05-retro.md"},
                               {"section", "action_items"},
                               {"started_at", "2025-03-05T10:00:00+00:00"},
                               {"status", "todo"},
                               {"text", "Retro step 12"},
                               {"title", "Retro"},
                               {"topics", Json::array()}}));
  EXPECT_EQ(rows.at(14), kDraftRow);
  EXPECT_EQ(rows.at(16).at("status"), "done");
  // Blanks come back as stored, although has_due treats them as no due date.
  EXPECT_EQ(rows.at(18).at("due"), "   ");
  EXPECT_EQ(reply.value.at("ok"), true);
  // Arguments that are not an object act like no filters.
  EXPECT_EQ(call("list_action_items", Json::array()).value, reply.value);
}

TEST_F(ActionItemTools, FiltersCompose) {
  // Status accepts spellings such as "WIP" and " in-progress " for in_progress. Owner is a
  // case-insensitive substring: a number is ignored, while an empty string keeps the three items
  // that have an owner. kDraft, due 2025-02-28, passes due_before 2025-03-01, and a limit of
  // 2025-03-02 adds kEmail. kBadDate counts as having a due date but matches no due_before. A
  // plain "to" date takes in that whole day, and a window that ends before it starts gives an
  // empty list, not an error.
  const struct {
    Json arguments;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"status", "Open"}}, ids({kRetro, {kEmail, kBadDate, kBlankDue}})},
      {{{"status", " in-progress "}}, {kDraft}},
      {{{"status", "WIP"}}, {kDraft}},
      {{{"status", "postponed"}}, {kPlan}},
      {{{"owner", "ANA"}}, {kDraft, kEmail}},
      {{{"owner", 5}}, ids({kRetro, {kPlan, kDraft, kEmail, kBook, kBadDate, kBlankDue}})},
      {{{"owner", ""}}, {kPlan, kDraft, kEmail}},
      {{{"topic", " PRICING "}}, {kDraft, kEmail}},
      {{{"topic", "Board"}}, {kEmail}},
      {{{"due_before", "2025-03-01"}}, {kDraft}},
      {{{"due_before", " 2025-3-2 "}}, {kDraft, kEmail}},
      {{{"has_due", true}}, {kPlan, kDraft, kEmail, kBadDate}},
      {{{"has_due", false}}, ids({kRetro, {kBook, kBlankDue}})},
      {{{"from", "2025-03-05"}}, ids({kRetro, {kPlan}})},
      {{{"to", "2025-03-04"}}, {kDraft, kEmail, kBook, kBadDate, kBlankDue}},
      {{{"from", "2025-03-05T10:00:00+00:00"}, {"to", "2025-03-05T09:00:00Z"}}, {}},
      {{{"owner", "a"}, {"topic", "pricing"}, {"has_due", true}, {"due_before", "2025-03-05"}},
       {kDraft, kEmail}},
  };
  for (const auto& c : cases) {
    auto reply = call("list_action_items", c.arguments);
    // Stops at an error reply, since listed_ids() would throw on it.
    ASSERT_FALSE(reply.is_error) << c.arguments.dump() << " " << reply.text;
    EXPECT_EQ(listed_ids(reply.value), c.expected) << c.arguments.dump();
  }
}

TEST_F(ActionItemTools, BadFiltersFailInTheOrderTheyAreRead) {
  // Cases with two bad filters fix the reading order: status, topic, due_before, has_due, from,
  // to. Messages quote the trimmed value, so " someday " appears as "someday". An explicit null is
  // a wrong type, not an absent filter. due_before takes plain dates, while from also takes full
  // timestamps.
  const struct {
    Json arguments;
    std::string message;
  } cases[] = {
      {{{"status", " someday "}}, "invalid action-item status \"someday\""},
      {{{"status", 5}}, "\"status\" must be a string"},
      {{{"status", nullptr}}, "\"status\" must be a string"},
      {{{"status", "x"}, {"topic", 5}}, "invalid action-item status \"x\""},
      {{{"topic", "   "}}, "\"topic\" must not be empty"},
      {{{"topic", 5}, {"due_before", "x"}}, "\"topic\" must be a string"},
      {{{"due_before", "March 1"}}, "\"March 1\" is not YYYY-MM-DD"},
      {{{"due_before", "2025-03-01T00:00:00Z"}}, "\"2025-03-01T00:00:00Z\" is not YYYY-MM-DD"},
      {{{"has_due", "yes"}}, "\"has_due\" must be a boolean"},
      {{{"has_due", nullptr}, {"from", "x"}}, "\"has_due\" must be a boolean"},
      {{{"from", " 04/03/2025 "}, {"to", "later"}}, "\"04/03/2025\" is not YYYY-MM-DD or RFC3339"},
  };
  for (const auto& c : cases) {
    auto reply = call("list_action_items", c.arguments);
    EXPECT_TRUE(reply.is_error) << c.arguments.dump();
    EXPECT_EQ(reply.value, failure(c.message)) << c.arguments.dump();
  }
}

TEST_F(ActionItemTools, GetsOneItemByItsUlidInAnyCase) {
  // Lower case, a leading space and a trailing newline must all lead to the same item.
  for (const std::string& id : {kDraft, std::string(" 01jp4a0000000000000000aaa1\n")}) {
    auto reply = call("get_action_item", {{"id", id}});
    ASSERT_FALSE(reply.is_error) << reply.text;
    EXPECT_EQ(reply.value, (Json{{"action_item", kDraftRow}, {"ok", true}}));
  }
  // A ULID has 26 characters, so 25 and 27 are refused, as is the letter I, which its alphabet
  // lacks. At 5 bits a character that makes 130 bits for a 128-bit value, so the first character
  // may be at most 7; 8 and Z overflow. A well-formed id that finds nothing is a different error
  // and is quoted in upper case. kOrphan has an index row but no note, and so counts as not found.
  const struct {
    Json arguments;
    std::string message;
  } cases[] = {
      {Json::object(), "missing string argument \"id\""},
      {Json::array(), "missing string argument \"id\""},
      {{{"id", 5}}, "\"id\" must be a string"},
      {{{"id", "ai-0012"}}, "\"ai-0012\" is not a valid action-item ULID"},
      {{{"id", "01JP4A0000000000000000AAA"}},
       "\"01JP4A0000000000000000AAA\" is not a valid action-item ULID"},
      {{{"id", kDraft + "1"}}, "\"" + kDraft + "1\" is not a valid action-item ULID"},
      {{{"id", "01JP4A0000000000000000AAAI"}},
       "\"01JP4A0000000000000000AAAI\" is not a valid action-item ULID"},
      // Past 128 bits: decoding would drop the top bits and find 01JP4A…AAA1 instead.
      {{{"id", "81JP4A0000000000000000AAA1"}},
       "\"81JP4A0000000000000000AAA1\" is not a valid action-item ULID"},
      {{{"id", "Z1JP4A0000000000000000AAA1"}},
       "\"Z1JP4A0000000000000000AAA1\" is not a valid action-item ULID"},
      {{{"id", "01jp4a0000000000000000aaa9"}}, "no action item with id \"01JP4A0000000000000000AAA9\""},
      {{{"id", kOrphan}}, "no action item with id \"" + kOrphan + "\""},
  };
  for (const auto& c : cases) {
    auto reply = call("get_action_item", c.arguments);
    EXPECT_TRUE(reply.is_error) << c.arguments.dump();
    EXPECT_EQ(reply.value, failure(c.message)) << c.arguments.dump();
  }
}

TEST_F(ActionItemTools, TopicsAreTheDistinctTrimmedLowerCasedTags) {
  // The prefix is trimmed and lowered, so " RO " finds "roadmap". "board" is missing although the
  // topic filter finds kEmail under "Board", because list_topics() reads note tags. An array in
  // place of the argument object means no prefix.
  const struct {
    Json arguments;
    Json expected;
  } cases[] = {
      {Json::object(), {{"ok", true}, {"topics", {"pricing", "roadmap"}}}},
      {Json::array(), {{"ok", true}, {"topics", {"pricing", "roadmap"}}}},
      {{{"prefix", " RO "}}, {{"ok", true}, {"topics", {"roadmap"}}}},
      {{{"prefix", ""}}, {{"ok", true}, {"topics", {"pricing", "roadmap"}}}},
      {{{"prefix", "x"}}, {{"ok", true}, {"topics", Json::array()}}},
      {{{"prefix", 5}}, failure("\"prefix\" must be a string")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("list_topics", c.arguments).value, c.expected) << c.arguments.dump();
}

// Uses its own server on an empty directory. Both tools must succeed with an empty array, not fail
// or drop the key.
TEST(ActionItemToolsEmptyVault, AnswerWithEmptyLists) {
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "vault");
  ToolServer server(temp.path(), temp.path() / "vault");
  EXPECT_EQ(server.call("list_topics").value, (Json{{"ok", true}, {"topics", Json::array()}}));
  EXPECT_EQ(server.call("list_action_items").value, (Json{{"action_items", Json::array()}, {"ok", true}}));
}

}  // namespace
}  // namespace kelvanto::mcp::testing
