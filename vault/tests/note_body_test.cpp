/*
 * Pins how a note's body is rebuilt from what is already there, a new transcript and an optional
 * new upper part. Exact texts show where sections begin, where a missing one goes and which blank
 * lines stay, and a random test then checks that a second render changes nothing. That stability
 * matters because bodies are rendered again on later saves, so one extra blank line would grow
 * each time. The helpers for user notes, list items and titles are checked at the end.
 */
#include "kelvanto/vault/note_body.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "files_test_support.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {
namespace {

using testing::read_golden;
using testing::utc;

// Sets TZ for one block and puts the earlier state back at its end, including the case where it
// was not set.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied at once, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(NoteBody, NewNoteBodyMatchesGolden) {
  // The size counts bytes, not characters, so an unintended edit of the template shows up here as
  // well as in the golden file.
  EXPECT_EQ(kNewNoteTemplate.size(), 127u);
  EXPECT_EQ(render_note_body(std::nullopt, std::nullopt, std::nullopt), read_golden("new_note_body.md"));
}

TEST(NoteBody, TranscriptReplacesEverythingFromTheTranscriptHeading) {
  const std::string body =
      "\n## Summary\n\nShort.\n\n## My notes\n\nmine\n\n\n  indented\n\n## Action items\n\n- [ ] a\n\n"
      "## Transcript\n\n_Transcript is being generated\u2026_\n";
  // Only the end of the transcript is trimmed, down to one line feed. The blank lines and the
  // indentation inside the user's section stay as typed.
  EXPECT_EQ(render_note_body(body, "> [00:00:01] A: hi  \n\n", std::nullopt),
            "\n## Summary\n\nShort.\n\n## My notes\n\nmine\n\n\n  indented\n\n## Action items\n\n- [ ] a\n\n"
            "## Transcript\n\n> [00:00:01] A: hi\n");
  // Rendering again changes nothing.
  const std::string once = render_note_body(body, "text", std::nullopt);
  EXPECT_EQ(render_note_body(once, "text", std::nullopt), once);
}

TEST(NoteBody, MissingMyNotesSectionIsInserted) {
  // With neither a transcript value nor a transcript heading, the placeholder line is written. The
  // notes section goes in before the action items, and a blank line is added where the text ran
  // straight into the heading.
  EXPECT_EQ(render_note_body("## Summary\n\nS\n## Action items\n\n- [ ] a\n", std::nullopt, std::nullopt),
            "## Summary\n\nS\n\n## My notes\n\n## Action items\n\n- [ ] a\n\n## Transcript\n\n"
            "_Transcript is being generated\u2026_\n");
  EXPECT_EQ(render_note_body("## Summary\n\nS", "t", std::nullopt),
            "## Summary\n\nS\n\n## My notes\n\n## Transcript\n\nt\n");
  // At the very start of a body the inserted heading gets no blank line before it.
  EXPECT_EQ(render_note_body("", "t", std::nullopt), "## My notes\n\n## Transcript\n\nt\n");
  // A last "My notes" section keeps its size from one rebuild to the next.
  const std::string last = render_note_body("## My notes\n\nmine\n\n\n", "t", std::nullopt);
  // Three line feeds after the last line shrink to two once a transcript follows, and the next
  // render must find nothing more to trim.
  EXPECT_EQ(last, "## My notes\n\nmine\n\n## Transcript\n\nt\n");
  EXPECT_EQ(render_note_body(last, "t", std::nullopt), last);
}

TEST(NoteBody, ReplacementUpperPartTakesTheUsersSection) {
  const std::string existing = "## Summary\n\nold\n\n## My notes\n\nkeep me\n\n## Transcript\n\nx\n";
  // The text under the generated notes heading is dropped in favour of the user's, but the place
  // of the section comes from the new upper part.
  const std::string upper = "## Summary\n\nnew\n\n## My notes\n\ngenerated\n\n## Decisions\n\n- d\n\n";
  EXPECT_EQ(render_note_body(existing, "x", upper),
            "## Summary\n\nnew\n\n## My notes\n\nkeep me\n\n## Decisions\n\n- d\n\n## Transcript\n\nx\n");
}

TEST(NoteBody, OnlyTheProgramsOwnHeadingLinesAreSectionBoundaries) {
  // A longer heading or the text in the middle of a line is the user's text.
  EXPECT_EQ(render_note_body("## My notes\n\na\n## Transcript of call\nb\n", "t", std::nullopt),
            "## My notes\n\na\n## Transcript of call\nb\n\n## Transcript\n\nt\n");
  EXPECT_EQ(
      render_note_body("## My notes\n\nsee ## Transcript\n\n## Action items\n\n- [ ] a\n", "t", std::nullopt),
      "## My notes\n\nsee ## Transcript\n\n## Action items\n\n- [ ] a\n\n## Transcript\n\nt\n");
  // The heading line itself, trailing blanks and a carriage return aside, ends the section.
  EXPECT_EQ(render_note_body("## My notes\n\na\n## Transcript \r\nold\n", "t", std::nullopt),
            "## My notes\n\na\n\n## Transcript\n\nt\n");
}

TEST(NoteBody, ANewSummaryKeepsWhatTheUserWroteAroundTheGeneratedSections) {
  const std::string existing =
      "# Kickoff\n\nintro line\n\n## Summary\n\nold\n\n## Background\n\nwhy we met\n\n"
      "## My notes\n\nmine\n\n## Action items\n\n- [ ] old item\n\n### Follow-up\n\nlater\n\n"
      "## Decisions\n\n- old decision\n\n## Transcript\n\nx\n";
  const std::string upper = "\n## Summary\n\nnew\n\n## Action items\n\n- [ ] new item\n";
  // The title, the background and the follow-up belong to the user and stay in place. The old
  // decisions go, because the new upper part has no such section.
  const std::string once = render_note_body(existing, "x", upper);
  EXPECT_EQ(once,
            "\n# Kickoff\n\nintro line\n\n## Summary\n\nnew\n\n## Background\n\nwhy we met\n\n"
            "## My notes\n\nmine\n\n## Action items\n\n- [ ] new item\n\n### Follow-up\n\nlater\n\n"
            "## Transcript\n\nx\n");
  // Rendering again with the same summary changes nothing; a decisions section comes back beside
  // its neighbours in the summary.
  EXPECT_EQ(render_note_body(once, "x", upper), once);
  const std::string with_decisions = render_note_body(once, "x", upper + "\n## Decisions\n\n- d\n");
  // The returning section must land straight after the action items and before the user's
  // follow-up heading, not at the end of the upper part.
  EXPECT_NE(with_decisions.find("- [ ] new item\n\n## Decisions\n\n- d\n\n### Follow-up"), std::string::npos)
      << with_decisions;
}

// Bodies pieced together from headings, near-headings and text, with values of the same pieces:
// a second render with the same values, and one that keeps the upper part, change nothing.
TEST(NoteBody, RenderingAgainChangesNothing) {
  // The piece without a line feed joins whatever follows, so a heading can end up in mid-line.
  // Others differ from a real heading by a leading space, extra words or a carriage return.
  const std::vector<std::string> pieces = {"## Summary\n",
                                           "## My notes\n",
                                           "## Action items\n",
                                           "## Decisions\n",
                                           "## Transcript\n",
                                           "# Title\n",
                                           "### Sub\n",
                                           "## Background\n",
                                           "text\n",
                                           "\n",
                                           "\r\n",
                                           "  \n",
                                           "## My notes and more\n",
                                           "- [ ] a\n",
                                           "## Transcript \r\n",
                                           "#tag\n",
                                           "x",
                                           " ## Summary\n",
                                           "##\n"};
  // A fixed seed gives the same bodies on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string parts[4];
    for (std::string& part : parts) {
      // Each part gets zero to seven pieces, so empty bodies, summaries and transcripts occur too.
      for (unsigned n = random() % 8; n > 0; --n) part += pieces[random() % pieces.size()];
    }
    // The summary's sections as the program renders them, with or without items and decisions.
    // Values are trimmed, as the program trims them.
    const std::string item(
        base::unicode::trim_end(list_item_text("x " + std::string(base::unicode::trim(parts[2])))));
    const std::string_view summary = base::unicode::trim(parts[1]);
    std::string upper = "\n## Summary\n\n" +
                        (summary.empty() ? std::string("_No summary generated._") : section_text(summary)) +
                        "\n";
    // Shape 0 has action items only, shape 1 has both sections and shape 2 has decisions only.
    const unsigned shape = random() % 3;
    if (shape != 2) upper += "\n## Action items\n\n- [ ] " + item + "\n";
    if (shape != 0) upper += "\n## Decisions\n\n- " + item + "\n";
    const std::string once = render_note_body(parts[0], parts[3], upper);
    // Part 0 is the existing body and part 3 the transcript. The render is repeated once with the
    // same upper part and once with none, which must keep the present one.
    ASSERT_EQ(render_note_body(once, parts[3], upper), once) << ::testing::PrintToString(parts);
    ASSERT_EQ(render_note_body(once, parts[3], std::nullopt), once) << ::testing::PrintToString(parts);
  }
}

TEST(NoteBody, ValuesNeverReadAsHeadings) {
  // One leading space is enough to stop a line from reading as a heading. It is added to any line
  // here that starts with a hash, even the tag, which is no heading by the rule below.
  EXPECT_EQ(section_text("a\n## Transcript notes\n#tag\nb"), "a\n ## Transcript notes\n #tag\nb");
  // Later lines are indented by two spaces so they stay inside the list item; blank lines get no
  // trailing spaces.
  EXPECT_EQ(list_item_text("- [ ] a\n## b\n\nc"), "- [ ] a\n  ## b\n\n  c");
  EXPECT_TRUE(is_heading_line("## x"));
  EXPECT_TRUE(is_heading_line("###"));
  EXPECT_FALSE(is_heading_line("#tag"));
  EXPECT_FALSE(is_heading_line(" ## x"));
  EXPECT_FALSE(is_heading_line("####### x"));
}

TEST(NoteBody, MyNotesSectionAndReplace) {
  // The text is padded until it ends in two line feeds but never shortened: three of them stay
  // three, so blank lines the user typed survive.
  EXPECT_EQ(my_notes_section(""), "## My notes\n\n");
  EXPECT_EQ(my_notes_section("a"), "## My notes\n\na\n\n");
  EXPECT_EQ(my_notes_section("a\n"), "## My notes\n\na\n\n");
  EXPECT_EQ(my_notes_section("a\n\n\n"), "## My notes\n\na\n\n\n");
  const std::string body = "## Summary\n\n## My notes\n\nold\n\n## Action items\n\n- x\n";
  EXPECT_EQ(replace_my_notes_section(body, ""), "## Summary\n\n## My notes\n\n## Action items\n\n- x\n");
  EXPECT_EQ(replace_my_notes_section(body, "new"),
            "## Summary\n\n## My notes\n\nnew\n\n## Action items\n\n- x\n");
  // Inserted before the transcript when there is no action-items heading; decisions are no insertion point.
  EXPECT_EQ(replace_my_notes_section("## Decisions\n\n- d\n## Transcript\n\nt\n", "n"),
            "## Decisions\n\n- d\n\n## My notes\n\nn\n\n## Transcript\n\nt\n");
  // The last line has no line feed of its own, so the section is added after a line break and a
  // blank line.
  EXPECT_EQ(replace_my_notes_section("## Decisions", "n"), "## Decisions\n\n## My notes\n\nn\n\n");
}

TEST(NoteBody, PlaceholderTitles) {
  struct Case {
    const char* title;
    bool placeholder;
  };
  // Blanks around the title, the no-break space included, are ignored. The prefixes are
  // case-sensitive, and "Meeting" needs a space and more text after it, while "Recording" also
  // matches alone or inside "Recordings 2".
  const Case cases[] = {
      {"", true},
      {"  \t ", true},
      {"UNTITLED", true},
      {" Untitled ", true},
      {"Recording", true},
      {"Recordings 2", true},
      {"Meeting with Bo", true},
      {"2025 plan", true},
      {"\u00a0 Meeting x", true},
      {"Meetings", false},
      {"Meeting", false},
      {"Untitled draft", false},
      {"Weekly sync", false},
      {"recording", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_placeholder_title(c.title), c.placeholder) << '"' << c.title << '"';
}

TEST(NoteBody, DefaultTitleUsesLocalTimeAndEnglishNames) {
  {
    // Each zone has its own block, so the first is undone before the second is set.
    ScopedTimeZone zone("UTC");
    EXPECT_EQ(default_note_title(utc("2025-03-05T14:07:09Z")), "Recording \u00b7 Mar 5, 2025 at 2:07 PM");
    // Noon is 12 PM, not 0 PM; the Berlin case below covers the same edge at midnight.
    EXPECT_EQ(default_note_title(utc("2025-12-25T12:00:00Z")), "Recording \u00b7 Dec 25, 2025 at 12:00 PM");
  }
  {
    ScopedTimeZone zone("Europe/Berlin");
    // 00:05 local on 1 January is still the last day of the old year in UTC.
    EXPECT_EQ(default_note_title(utc("2024-12-31T23:05:00Z")), "Recording \u00b7 Jan 1, 2025 at 12:05 AM");
  }
}

}  // namespace
}  // namespace kelvanto::vault
