/*
 * Pins how loosely worded statuses and records from a summary turn into typed values. The status
 * table feeds each word to both the action and the decision reader, because the two accept
 * different words and may give one word different meanings. Other tests push whole records through
 * into_action_item, check which members make a summary non-empty, and fix the words stored_word
 * gives back. The tests share no state.
 */
#include "kelvanto/summarize/normalize.hpp"

#include <gtest/gtest.h>

#include "kelvanto/summarize/protocol.hpp"

namespace kelvanto::summarize {
namespace {

using A = GeneratedActionStatus;
using D = DecisionStatus;

TEST(StatusWords, BothTablesWordForWord) {
  struct Case {
    std::string word;
    std::optional<A> action;
    std::optional<D> decision;
  };
  // Hyphens, underscores and Unicode spaces such as U+00A0, U+3000 and U+2028 all separate words,
  // and case is ignored. A word may be known to one reader only: "TBD" is an open decision but no
  // action status, while "cancelled" is deferred for an action and reversed for a decision.
  const Case cases[] = {
      {"Done", A::completed, std::nullopt},
      {"  done ", A::completed, std::nullopt},
      {"DONE", A::completed, std::nullopt},
      {"Completed", A::completed, std::nullopt},
      {"Closed", A::completed, std::nullopt},
      {"In-Progress", A::open, std::nullopt},
      {"in_progress", A::open, std::nullopt},
      {"on-hold", A::deferred, std::nullopt},
      {"On_Hold", A::deferred, std::nullopt},
      {"cancelled", A::deferred, D::reversed},
      {"canceled", A::deferred, D::reversed},
      {"deferred", A::deferred, D::open},
      {"resolved", A::completed, D::decided},
      {"pending", A::open, D::open},
      {"open", A::open, D::open},
      {"TBD", std::nullopt, D::open},
      {"ToDo", A::open, std::nullopt},
      {"To-Do", A::open, std::nullopt},
      {"not\u00a0started", A::open, std::nullopt},
      {"not\u3000\u2028started", A::open, std::nullopt},
      {"overturned", std::nullopt, D::reversed},
      {"Approved", std::nullopt, D::decided},
      {"wontfix", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" -_ ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_action_status(c.word), c.action) << c.word;
    EXPECT_EQ(normalize_decision_status(c.word), c.decision) << c.word;
  }
  // A run of separators becomes one space and the ends are trimmed; the next line shows that
  // lower-casing reaches beyond ASCII.
  EXPECT_EQ(normalize_status_text("  IN__Progress\t"), "in progress");
  EXPECT_EQ(normalize_status_text("ÉTÉ"), "été");
}

ActionItemRepr record(std::optional<bool> done, std::optional<std::string> status) {
  ActionItemRepr::Full full;
  full.text = "t";
  full.done = done;
  full.status = std::move(status);
  return {std::move(full)};
}

TEST(IntoActionItem, FlagAndWordTable) {
  struct Case {
    std::optional<bool> done;
    std::optional<std::string> status;
    A result;
  };
  // A recognised word outranks the flag: true with "open" stays open, and false with "finished" is
  // completed. The flag decides only when the word is absent or unknown, as "someday" is, and with
  // neither the item is open.
  const Case cases[] = {
      {true, std::nullopt, A::completed},  {true, "someday", A::completed}, {true, "finished", A::completed},
      {true, "open", A::open},             {true, "blocked", A::deferred},  {false, "finished", A::completed},
      {std::nullopt, "later", A::deferred}, {false, "someday", A::open},    {std::nullopt, std::nullopt, A::open},
  };
  for (const auto& c : cases) {
    const auto item = record(c.done, c.status).into_action_item();
    EXPECT_EQ(item.status, c.result) << c.status.value_or("-");
    // The flag is present exactly for a completed item.
    EXPECT_EQ(item.done, c.result == A::completed ? std::optional(true) : std::nullopt);
  }
}

TEST(IntoActionItem, FieldsAndDueDates) {
  // A bare string becomes the text unchanged, outer spaces included.
  EXPECT_EQ(ActionItemRepr{"  keep as is "}.into_action_item(), GeneratedActionItem{"  keep as is "});
  EXPECT_EQ(ActionItemRepr{}.into_action_item(), GeneratedActionItem{});
  struct Case {
    std::string due_date;
    std::optional<base::CivilDate> parsed;
  };
  // Spaces around a date are accepted, but the day must exist and nothing may follow it. A refused
  // date leaves the other fields intact.
  const Case cases[] = {{" 2025-03-07 ", base::CivilDate{2025, 3, 7}},
                        {"2025-02-30", std::nullopt},
                        {"March 7th", std::nullopt},
                        {"2025-03-07T10:00", std::nullopt}};
  for (const auto& c : cases) {
    ActionItemRepr::Full full;
    full.owner = "Bo";
    full.due = "next Friday";
    full.source = "call";
    full.due_date = c.due_date;
    const auto item = ActionItemRepr{full}.into_action_item();
    EXPECT_EQ(item.text, "");
    EXPECT_EQ(item.owner, "Bo");
    EXPECT_EQ(item.due, "next Friday");
    EXPECT_EQ(item.source, "call");
    EXPECT_EQ(item.due_date, c.parsed) << c.due_date;
  }
}

TEST(SummaryIsEmpty, OnlyContentCounts) {
  SummaryRepr summary;
  summary.meeting_type = "standup";
  EXPECT_TRUE(summary.is_empty());
  // A title made only of spaces, the no-break space included, counts as blank.
  summary.title = " \u00a0";
  EXPECT_TRUE(summary.is_empty());
  summary.topics = {"budget"};
  EXPECT_FALSE(summary.is_empty());
  SummaryRepr with_decision;
  // Even a default decision without text makes the summary non-empty.
  with_decision.decisions.push_back({});
  EXPECT_FALSE(with_decision.is_empty());
}

TEST(StoredWords, AsNoteHeadersKeepThem) {
  EXPECT_EQ(stored_word(D::open), "open");
  EXPECT_EQ(stored_word(D::decided), "decided");
  EXPECT_EQ(stored_word(D::reversed), "reversed");
  // Unlike an open decision, an open action has no stored word.
  EXPECT_EQ(stored_word(A::open), std::nullopt);
  EXPECT_EQ(stored_word(A::completed), "completed");
  EXPECT_EQ(stored_word(A::deferred), "deferred");
}

}  // namespace
}  // namespace kelvanto::summarize
