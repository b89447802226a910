/*
 * Pins down how action items and decisions are read from hand-edited YAML, and how a status is
 * written back. Lenient parsing of status words feeds the reading of whole items, which in turn
 * decides what becomes an index row. Writing and toggling change a YAML node in place, so those
 * tests parse a text, apply the edit and compare the emitted text, where the order of keys counts
 * too. Most tests are tables in which one row shows one rule.
 */
#include "kelvanto/vault/action_items.hpp"

#include <gtest/gtest.h>

#include "kelvanto/vault/action_items_row.hpp"
#include "kelvanto/vault/decisions.hpp"
#include "yaml_test_support.hpp"

namespace kelvanto::vault {
namespace {

namespace yaml = base::yaml;

using testing::emitted;
using testing::parse;

// Case is ignored, and any run of blanks, hyphens and underscores counts as one separator, so "
// in  _ progress  " reads as "in progress". An unknown word gives nothing, which leaves the
// fallback to the caller.
TEST(ActionStatus, ParseLenient) {
  using S = ActionStatus;
  struct Case {
    const char* text;
    std::optional<ActionStatus> status;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"todo", S::todo},
      {"To-Do", S::todo},
      {"TO_DO", S::todo},
      {"not   started", S::todo},
      {"backlog", S::todo},
      {"in_progress", S::in_progress},
      {"In-Progress", S::in_progress},
      {"  in  _ progress  ", S::in_progress},
      {"inprogress", S::in_progress},
      {"WIP", S::in_progress},
      {"Completed", S::done},
      {"resolved", S::done},
      {"wont do", S::cancelled},
      {"wont-do", S::cancelled},
      {"WONT_DO", S::cancelled},
      {"Wont\tDo", S::cancelled},
      {"won't do", std::nullopt},  // the apostrophe is not a separator
      {"wontfix", S::cancelled},
      {"cancel", S::cancelled},
      {"dropped", S::cancelled},
      {"on hold", S::deferred},
      {"On-Hold", S::deferred},
      {"blocked", S::deferred},
      {"parked", S::deferred},
      {"later", S::deferred},
      {"someday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionStatus::parse_lenient(c.text), c.status) << c.text;

  // The strict counterpart takes the stored spelling and rejects even a capital letter.
  EXPECT_EQ(ActionStatus::from_word("in_progress"), S::in_progress);
  EXPECT_EQ(ActionStatus::from_word("In_progress"), std::nullopt);
  EXPECT_EQ(ActionStatus(S::cancelled).word(), "cancelled");
}

TEST(ActionItem, FromYamlReadsFieldsLeniently) {
  // The id is kept exactly as written, while the text, owner and participants are trimmed. A blank
  // due counts as absent. Of the four participants the empty one and the number 3 are dropped, and
  // topics that are no list read as empty.
  const yaml::Node entry = parse(
      "id: ' 01J '\ntext: '  Send the deck  '\nstatus: In-Progress\nowner: ' Ana '\ndue: '   '\n"
      "due_date: 2025-3-7\ncreated: 2025-03-05 10:15:30.250+01:00\nsource_meeting: N1\n"
      "participants: [' Ana ', '', 3, Bo]\ntopics: notalist\nsource: manual\nextra: kept\n");
  const std::optional<ActionItem> item = ActionItem::from_yaml(entry);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, " 01J ");
  EXPECT_EQ(item->text, "Send the deck");
  EXPECT_EQ(item->status, ActionStatus::in_progress);
  EXPECT_EQ(item->owner, "Ana");
  EXPECT_EQ(item->due, std::nullopt);
  EXPECT_EQ(item->due_date, (base::CivilDate{2025, 3, 7}));
  // Times are converted to UTC: 10:15:30.250 at +01:00 becomes 09:15:30.250.
  EXPECT_EQ(base::format_rfc3339(*item->created), "2025-03-05T09:15:30.250Z");
  EXPECT_EQ(item->source_meeting, "N1");
  EXPECT_EQ(item->participants, (std::vector<std::string>{"Ana", "Bo"}));
  EXPECT_TRUE(item->topics.empty());
  EXPECT_TRUE(item->manual);
}

TEST(ActionItem, StatusAndDoneRules) {
  struct Case {
    const char* yaml;
    std::optional<ActionStatus> status;  // nothing: not an action item
  };
  const Case cases[] = {
      {"text: ' a '", ActionStatus::todo},
      {"text: a\nstatus: 3\ndone: true", ActionStatus::done},     // not text: `done` decides
      {"text: a\nstatus: open\ndone: true", ActionStatus::todo},  // a text status wins
      {"text: a\nstatus: someday\ndone: true", ActionStatus::todo},
      {"text: a\ndone: 'true'", ActionStatus::todo},
      {"text: a\ndone: true", ActionStatus::done},
      {"!item\ntext: !note a\nstatus: !s wont_do", ActionStatus::cancelled},  // tags looked through
      {"text: '   '", std::nullopt},
      {"text: 12", std::nullopt},
      {"status: done", std::nullopt},
      {"just a text", std::nullopt},
      {"[text, a]", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ActionItem> item = ActionItem::from_yaml(parse(c.yaml));
    EXPECT_EQ(item.has_value(), c.status.has_value()) << c.yaml;
    // A mismatch was already reported above; the check keeps the row from dereferencing an item
    // that is not there.
    if (item && c.status) {
      EXPECT_EQ(item->status, *c.status) << c.yaml;
    }
  }
}

// The word is neither trimmed nor lowered, and a list holding it does not count.
TEST(ActionItem, ManualOnlyForTheExactWord) {
  for (const char* source : {"'Manual'", "'manual '", "summarizer", "[manual]"}) {
    const auto item = ActionItem::from_yaml(parse(std::string("text: a\nsource: ") + source));
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->manual) << source;
  }
}

// Month and day may have one digit, as an earlier test shows, but the day has to exist, so 30
// February gives no date. An unreadable date leaves the item itself valid.
TEST(ActionItem, DueDateNeedsYearMonthDay) {
  EXPECT_FALSE(ActionItem::from_yaml(parse("text: a\ndue_date: 07.03.2025"))->due_date);
  EXPECT_FALSE(ActionItem::from_yaml(parse("text: a\ndue_date: 2025-02-30"))->due_date);
  EXPECT_TRUE(ActionItem::from_yaml(parse("text: a\ndue_date: '2025-03-07'"))->due_date);
}

TEST(ActionItem, StoredStatusFormKeepsTheOtherKeysInOrder) {
  struct Case {
    const char* before;
    ActionStatus status;
    const char* after;
  };
  const Case cases[] = {
      // Removed keys leave the others in their order.
      {"text: a\nstatus: done\ndone: true\nowner: Bo\n", ActionStatus::todo, "text: a\nowner: Bo\n"},
      {"text: a\nstatus: 7\ndone: false\nx: 1\n", ActionStatus::todo, "text: a\nstatus: 7\nx: 1\n"},
      {"text: a\ndone: 'yes'\n", ActionStatus::todo, "text: a\ndone: 'yes'\n"},
      {"text: a\nstatus: todo\nowner: Bo\n", ActionStatus::in_progress,
       "text: a\nstatus: in_progress\nowner: Bo\n"},
      {"text: a\ndone: true\nowner: Bo\n", ActionStatus::cancelled,
       "text: a\nowner: Bo\nstatus: cancelled\n"},
      {"done: false\ntext: a\n", ActionStatus::done, "done: true\ntext: a\nstatus: done\n"},
      {"text: a\nstatus: done\ndone: true\n", ActionStatus::done, "text: a\nstatus: done\ndone: true\n"},
      {"text: a\n", ActionStatus::deferred, "text: a\nstatus: deferred\n"},
  };
  for (const Case& c : cases) {
    yaml::Node entry = parse(c.before);
    write_action_status(entry, c.status);
    EXPECT_EQ(emitted(entry), c.after) << c.before;
  }
}

TEST(ActionItem, Toggle) {
  struct Case {
    const char* before;
    bool done;
    const char* after;
  };
  const Case cases[] = {
      {"text: a\nstatus: deferred\n", true, "text: a\nstatus: done\ndone: true\nsource: manual\n"},
      {"text: a\nstatus: deferred\nsource: model\n", false, "text: a\nstatus: deferred\nsource: model\n"},
      {"text: a\nstatus: in_progress\n", false, "text: a\nstatus: in_progress\n"},
      {"text: a\nstatus: done\ndone: true\n", true, "text: a\nstatus: done\ndone: true\n"},
      {"text: a\nsource: model\nstatus: done\ndone: true\n", false, "text: a\nsource: manual\n"},
      // Not an action item: ticking still marks it, un-ticking leaves it.
      {"text: ''\n", true, "text: ''\nstatus: done\ndone: true\nsource: manual\n"},
      {"text: ''\n", false, "text: ''\n"},
  };
  for (const Case& c : cases) {
    yaml::Node entry = parse(c.before);
    toggle_action_item(entry, c.done);
    EXPECT_EQ(emitted(entry), c.after) << c.before << " done=" << c.done;
  }

  // Ticking and un-ticking does not restore the original entry, because the manual mark stays.
  yaml::Node entry = parse("text: a\nowner: Bo\n");
  toggle_action_item(entry, true);
  toggle_action_item(entry, false);
  EXPECT_EQ(emitted(entry), "text: a\nowner: Bo\nsource: manual\n");
}

TEST(ActionItem, IndexRowsSkipNonItemsWithoutUsingOrdinals) {
  // Of the four entries the plain text and the blank one are no items. They take no number, so the
  // fourth entry gets ord 1.
  const yaml::Node list = parse(
      "- text: first\n  id: A\n  created: 2025-03-05T10:15:30+01:00\n  due_date: 2025-3-7\n  source: manual\n"
      "- plain text\n"
      "- text: '  '\n"
      "- text: second\n  status: wont-do\n  created: 2025-03-05T10:15:30.000250Z\n  topics: [x, y]\n"
      "  owner: Bo\n  due_date: 07.03.2025\n");
  const std::vector<ActionItemRow> rows = action_item_rows(list.items());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ord, 0);
  EXPECT_EQ(rows[0].item_id, "A");
  EXPECT_EQ(rows[0].status, "todo");
  EXPECT_EQ(rows[0].source, "manual");
  // Stored in UTC with a written offset, and with a fraction only when there is one: the second
  // row shows six digits.
  EXPECT_EQ(rows[0].created, "2025-03-05T09:15:30+00:00");
  EXPECT_EQ(rows[0].due_date, "2025-03-07");
  EXPECT_EQ(rows[1].ord, 1);
  // A missing id becomes an empty string, whereas a missing source stays absent.
  EXPECT_EQ(rows[1].item_id, "");
  EXPECT_EQ(rows[1].status, "cancelled");
  EXPECT_EQ(rows[1].source, std::nullopt);
  EXPECT_EQ(rows[1].owner, "Bo");
  EXPECT_EQ(rows[1].created, "2025-03-05T10:15:30.000250+00:00");
  EXPECT_EQ(rows[1].due_date, std::nullopt);
  EXPECT_EQ(rows[1].topics, (std::vector<std::string>{"x", "y"}));
}

TEST(ActionItem, NormalizeItemKey) {
  EXPECT_EQ(normalize_item_key("  Send\tTHE \u00a0 Deck\n"), "send the deck");
  // The Ü keeps its case, so texts that differ in the case of such a letter get different keys.
  EXPECT_EQ(normalize_item_key("Ärger ÜBER"), "Ärger Über");  // only ASCII letters are lowered
}

// A decision is either a plain string or a mapping with text. Its status is kept as written,
// without mapping it to known words, and a blank owner or a numeric status counts as absent.
// Without usable text there is no decision.
TEST(Decision, EntryForms) {
  EXPECT_EQ(Decision::from_yaml(parse("'  Ship in May '")),
            (Decision{"Ship in May", std::nullopt, std::nullopt}));
  EXPECT_EQ(Decision::from_yaml(parse("text: ' Ship '\nstatus: Agreed\nowner: '  '\nwhy: x")),
            (Decision{"Ship", "Agreed", std::nullopt}));
  EXPECT_EQ(Decision::from_yaml(parse("text: Ship\nstatus: 3\nowner: ' Ana '")),
            (Decision{"Ship", std::nullopt, "Ana"}));
  EXPECT_FALSE(Decision::from_yaml(parse("'   '")));
  EXPECT_FALSE(Decision::from_yaml(parse("text: 12")));
  EXPECT_FALSE(Decision::from_yaml(parse("status: agreed")));
  EXPECT_FALSE(Decision::from_yaml(parse("12")));
  EXPECT_FALSE(Decision::from_yaml(parse("[a]")));
}

}  // namespace
}  // namespace kelvanto::vault
