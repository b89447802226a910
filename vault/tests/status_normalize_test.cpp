/*
 * Checks how a free-form status is folded into plain lower-case words and how the folded words are
 * sorted into groups for action items and for decisions. The group functions take the raw text, so
 * their cases cover the folding too. The two vocabularies are separate: "resolved" is done for an
 * action and decided for a decision, while "on hold" is dropped for an action and has no group for
 * a decision.
 */
#include "kelvanto/vault/status_normalize.hpp"

#include <gtest/gtest.h>

namespace kelvanto::vault {
namespace {

// Underscores, hyphens and Unicode spaces all count as separators: a run of them becomes one
// space, and those at either end go. Other punctuation stays, as the apostrophe in "won't do"
// shows.
TEST(StatusNormalize, FoldsSeparatorsAndCase) {
  EXPECT_EQ(normalize_status_words("  In_Progress "), "in progress");
  EXPECT_EQ(normalize_status_words("NOT--started"), "not started");
  EXPECT_EQ(normalize_status_words("\u00a0on\u3000hold\u2028"), "on hold");
  EXPECT_EQ(normalize_status_words("won't-do"), "won't do");
  // Each character on its own: a capital sigma at the end is not a final sigma.
  EXPECT_EQ(normalize_status_words("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(normalize_status_words("İ"), "i\u0307");
  EXPECT_EQ(normalize_status_words("-_ "), "");
}

TEST(StatusNormalize, ActionGroups) {
  struct Case {
    const char* text;
    std::optional<ActionStatusGroup> group;
  };
  // After folding, the whole text must equal a known word. "cancel" is not taken for "canceled",
  // "inprogress" lacks its separator, and the exclamation mark in "in progress!" is enough to
  // leave it without a group.
  const Case cases[] = {
      {"new", ActionStatusGroup::open},
      {"To-Do", ActionStatusGroup::open},
      {"in_progress", ActionStatusGroup::open},
      {"Not Started", ActionStatusGroup::open},
      {"ongoing", ActionStatusGroup::open},
      {"resolved", ActionStatusGroup::done},
      {"COMPLETED", ActionStatusGroup::done},
      {"closed", ActionStatusGroup::done},
      {"on_hold", ActionStatusGroup::dropped},
      {"canceled", ActionStatusGroup::dropped},
      {"Cancelled", ActionStatusGroup::dropped},
      {"blocked", ActionStatusGroup::dropped},
      {"postponed", ActionStatusGroup::dropped},
      {"later", ActionStatusGroup::dropped},
      // Words the lenient item parser knows but the views put in no group.
      {"wip", std::nullopt},
      {"doing", std::nullopt},
      {"started", std::nullopt},
      {"inprogress", std::nullopt},
      {"backlog", std::nullopt},
      {"cancel", std::nullopt},
      {"wont_do", std::nullopt},
      {"wontfix", std::nullopt},
      {"", std::nullopt},
      {"in progress!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_action_status(c.text), c.group) << c.text;
}

TEST(StatusNormalize, DecisionGroups) {
  struct Case {
    const char* text;
    std::optional<DecisionStatusGroup> group;
  };
  // The hyphen in "un-resolved" becomes a space, which gives "un resolved" and no group, while
  // "unresolved" in one word is open.
  const Case cases[] = {
      {"TBD", DecisionStatusGroup::open},
      {"deferred", DecisionStatusGroup::open},
      {"un-resolved", std::nullopt},
      {"unresolved", DecisionStatusGroup::open},
      {"agreed", DecisionStatusGroup::decided},
      {" Final ", DecisionStatusGroup::decided},
      {"resolved", DecisionStatusGroup::decided},
      {"confirmed", DecisionStatusGroup::decided},
      {"overturned", DecisionStatusGroup::reversed},
      {"canceled", DecisionStatusGroup::reversed},
      {"Rescinded", DecisionStatusGroup::reversed},
      {"on hold", std::nullopt},
      {"done", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_decision_status(c.text), c.group) << c.text;
}

}  // namespace
}  // namespace kelvanto::vault
