// The generated summary's header entries and Markdown, and the stored values read back into the
// same form.
#include <gtest/gtest.h>

#include "kelvanto/app/pipeline/summary_step.hpp"
#include "kelvanto/app/pipeline/summary_values.hpp"
#include "kelvanto/base/yaml.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace yaml = base::yaml;
using summarize::DecisionStatus;
using summarize::GeneratedActionItem;
using summarize::GeneratedActionStatus;
using summarize::GeneratedDecision;
using summarize::SummaryRepr;

// Emits the entries as YAML text, so the tests check order and quoting as well as values. An emit
// failure is recorded and gives an empty string, since EXPECT does not stop the test.
std::string header_of(const vault::ExtraMap& extra) {
  auto text = yaml::emit(yaml::Node::mapping(extra));
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// A text that does not parse is recorded as a failure and gives a default node, so the caller
// still has something to pass on.
yaml::Node parsed(const std::string& text) {
  auto node = yaml::parse(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : yaml::Node();
}

TEST(RenderSummaryMarkdown, AFullReply) {
  SummaryRepr summary;
  // The padding shows which outputs are trimmed: the title, the body and the meeting type are,
  // while the stored summary, item texts and tags keep their spaces.
  summary.title = "  Budget review \n";
  summary.summary = " We cut travel. ";
  // Has a free-text due day and a calendar date. The body shows "due Friday", and the header
  // stores both.
  GeneratedActionItem deck{.text = " Send deck ",
                           .owner = "Ana",
                           .due = "Friday",
                           .source = "model",
                           .due_date = base::CivilDate{2026, 3, 13}};
  GeneratedActionItem done{.text = "Book room", .done = true, .status = GeneratedActionStatus::completed};
  GeneratedActionItem later{.text = "Hire", .status = GeneratedActionStatus::deferred};
  summary.action_items = {deck, done, later};
  // The four cover each form of a decision. Decided without an owner is written as a plain string;
  // an owner or another status turns the entry into a mapping.
  summary.decisions = {{" Cut travel ", std::nullopt, DecisionStatus::decided},
                       {"Freeze hiring", "Bo", DecisionStatus::decided},
                       {"New office", std::nullopt, DecisionStatus::open},
                       {"Old plan", "Cy", DecisionStatus::reversed}};
  summary.topics = {"budget", " travel"};
  summary.meeting_type = " planning ";

  const auto out = render_summary_markdown(summary);
  EXPECT_EQ(out.title, "Budget review");
  EXPECT_EQ(out.tags, (std::vector<std::string>{"budget", " travel"}));
  EXPECT_EQ(out.body_md,
            "\n## Summary\n\nWe cut travel.\n\n## Action items\n\n"
            "- [ ] Send deck \u2014 Ana (due Friday)\n- [x] Book room\n- [ ] Hire (deferred)\n"
            "\n## Decisions\n\n- Cut travel\n- Freeze hiring \u2014 Bo\n- New office (open)\n- Old plan "
            "(reversed) \u2014 Cy\n");
  // Fields at their defaults are left out, so the first item has neither done nor status. Texts
  // with outer spaces are quoted, as is the date, which keeps it a string when read back.
  EXPECT_EQ(header_of(out.extra),
            "summary: ' We cut travel. '\n"
            "action_items:\n"
            "- text: ' Send deck '\n  owner: Ana\n  due: Friday\n  due_date: '2026-03-13'\n  source: model\n"
            "- text: Book room\n  done: true\n  status: completed\n"
            "- text: Hire\n  status: deferred\n"
            "decisions:\n"
            "- ' Cut travel '\n"
            "- text: Freeze hiring\n  status: decided\n  owner: Bo\n"
            "- text: New office\n  status: open\n"
            "- text: Old plan\n  status: reversed\n  owner: Cy\n"
            "meeting_type: planning\nmeeting_type_source: generated\n");
}

TEST(RenderSummaryMarkdown, BlankPartsLeaveTheirKeysOut) {
  SummaryRepr summary;
  // Spaces, tabs and newlines alone count as blank, the same as no text.
  summary.title = " \t";
  summary.summary = " \n";
  summary.topics = {"x"};
  const auto out = render_summary_markdown(summary);
  EXPECT_FALSE(out.title);
  // No summary key, no empty lists and no meeting type source: the source is written only along
  // with a meeting type.
  EXPECT_TRUE(out.extra.empty());
  // Topics do not depend on the summary and still become tags.
  EXPECT_EQ(out.tags, std::vector<std::string>{"x"});
  // The summary and action sections keep their headings with a placeholder, while the decisions
  // section is left out when there are none.
  EXPECT_EQ(out.body_md,
            "\n## Summary\n\n_No summary generated._\n\n## Action items\n\n- [ ] _None captured._\n");
}

// What the renderer writes reads back as the same items and decisions.
TEST(SummaryValues, RenderedEntriesReadBack) {
  SummaryRepr summary;
  // Here due is itself a calendar date and due_date holds the same day, so both must come back
  // equal.
  summary.action_items = {
      {.text = "Send", .owner = "Ana", .due = "2026-03-13", .due_date = base::CivilDate{2026, 3, 13}},
      {.text = "Book", .done = true, .status = GeneratedActionStatus::completed},
      {.text = "Hire", .status = GeneratedActionStatus::deferred}};
  summary.decisions = {{"Cut", std::nullopt, DecisionStatus::decided},
                       {"Freeze", "Bo", DecisionStatus::decided},
                       {"Office", std::nullopt, DecisionStatus::open}};
  const auto out = render_summary_markdown(summary);
  // The lookup result is dereferenced unchecked. The key is there because the renderer was given a
  // list that is not empty.
  auto items = action_items_from_value(*vault::find_extra_key(out.extra, "action_items"));
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(*items, summary.action_items);
  auto decisions = decisions_from_value(*vault::find_extra_key(out.extra, "decisions"));
  ASSERT_TRUE(decisions) << decisions.error().message;
  // "Cut" was written as a plain string and must come back as decided without an owner.
  EXPECT_EQ(*decisions, summary.decisions);
}

TEST(SummaryValues, StoredForms) {
  // Empty items mean that the value must be refused as a whole, while an empty list is a valid
  // result.
  struct Case {
    const char* yaml;
    std::optional<std::vector<GeneratedActionItem>> items;
  };
  // Null gives an empty list and an unknown tag is ignored. Status done also sets the done flag,
  // cancelled becomes deferred, and in_progress falls back to the default status. 2026-02-30 is no
  // real day, so the text is kept without a date. A lone mapping, a number as item or text, and a
  // done that is not a boolean are errors; in [a, 5] the valid first item does not save the list.
  const Case cases[] = {
      {"~", std::vector<GeneratedActionItem>{}},
      {"!custom [a]", std::vector<GeneratedActionItem>{{.text = "a"}}},
      {"[{text: a, status: done}, {text: b, status: cancelled}, {text: c, status: in_progress, done: false}]",
       std::vector<GeneratedActionItem>{
           {.text = "a", .done = true, .status = GeneratedActionStatus::completed},
           {.text = "b", .status = GeneratedActionStatus::deferred},
           {.text = "c"}}},
      {"[{text: a, due: '2026-02-30', extra: [1]}]",
       std::vector<GeneratedActionItem>{{.text = "a", .due = "2026-02-30"}}},
      {"{text: a}", std::nullopt},
      {"[a, 5]", std::nullopt},
      {"[{text: 5}]", std::nullopt},
      {"[{text: a, done: 'yes'}]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = action_items_from_value(parsed(c.yaml));
    EXPECT_EQ(items.has_value(), c.items.has_value()) << c.yaml;
    // The check above does not stop the test, so both sides are tested again before they are
    // dereferenced.
    if (items && c.items) {
      EXPECT_EQ(*items, *c.items) << c.yaml;
    }
  }

  // TBD reads as open, while the unknown word nope falls back to decided instead of failing.
  auto decisions =
      decisions_from_value(parsed("[Cut, {text: Freeze, status: TBD, owner: Bo}, {text: X, status: nope}]"));
  ASSERT_TRUE(decisions);
  EXPECT_EQ(*decisions, (std::vector<GeneratedDecision>{{"Cut", std::nullopt, DecisionStatus::decided},
                                                        {"Freeze", "Bo", DecisionStatus::open},
                                                        {"X", std::nullopt, DecisionStatus::decided}}));
  // Refused forms: a value that is no list, an entry that is itself a list, a mapping without
  // text, and a number.
  for (const char* bad : {"Cut", "[[a]]", "[{owner: Bo}]", "[3]"})
    EXPECT_FALSE(decisions_from_value(parsed(bad))) << bad;
}

}  // namespace
}  // namespace kelvanto::app::pipeline
