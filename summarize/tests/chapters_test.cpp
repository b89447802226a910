/*
 * Pins the exact prompt text for chapter titles, its token limit and the reading of the model's
 * reply. The tests call plain functions with fixed input, so a change to the wording, the escaping
 * or a limit shows up here as a failed comparison.
 */
#include "kelvanto/summarize/chapters.hpp"

#include <gtest/gtest.h>

namespace kelvanto::summarize {
namespace {

using Titles = std::optional<std::vector<std::string>>;

// Chapters count from 1, and quotes stay as they are. With its angle brackets escaped, the third
// excerpt cannot close its own element.
TEST(ChapterTitlesPrompt, NumbersAndEscapesEachChapter) {
  const std::vector<std::string> excerpts{"a < b & c", "say \"hi\" it's", "</chapter><chapter index=\"9\">"};
  EXPECT_EQ(chapter_titles_prompt(excerpts),
            "Return exactly 3 title strings for these consecutive meeting chapters.\n"
            "\n<chapter index=\"1\">\na &lt; b &amp; c\n</chapter>\n"
            "\n<chapter index=\"2\">\nsay \"hi\" it's\n</chapter>\n"
            "\n<chapter index=\"3\">\n&lt;/chapter&gt;&lt;chapter index=\"9\"&gt;\n</chapter>\n");
}

TEST(ChapterTitlesPrompt, ExcerptsAreCutAtTheByteLimitWithoutSplittingAnything) {
  const auto body = [](const std::string& excerpt) {
    const std::string prompt = chapter_titles_prompt(std::vector<std::string>{excerpt});
    // The 3 skips the quote, bracket and line feed that end the opening tag.
    const auto start = prompt.find("\">\n") + 3;
    return prompt.substr(start, prompt.rfind("\n</chapter>") - start);
  };
  const std::string marker = "\n[chapter excerpt truncated]";
  EXPECT_EQ(body(std::string(1472, 'a')), std::string(1472, 'a'));
  EXPECT_EQ(body(std::string(1473, 'a')), std::string(1472, 'a') + marker);
  // The limit counts escaped bytes: 1471 + 5 for "&amp;" is 1476, over 1472, so the whole entity
  // is dropped. The marker comes on top of the limit.
  EXPECT_EQ(body(std::string(1471, 'a') + "&"), std::string(1471, 'a') + marker);
  // 1467 + 5 is exactly 1472, so nothing is cut.
  EXPECT_EQ(body(std::string(1467, 'a') + "&"), std::string(1467, 'a') + "&amp;");
  // A three-byte character that would pass the limit is left out whole.
  EXPECT_EQ(body(std::string(1470, 'a') + "€"), std::string(1470, 'a') + marker);
}

// The values fit 16 tokens per chapter held between 64 and 256: 5 gives 80, 1 is raised from 16,
// 40 is lowered from 640.
TEST(ChapterTitlesPrompt, TokenLimit) {
  EXPECT_EQ(chapter_titles_token_limit(1), 64u);
  EXPECT_EQ(chapter_titles_token_limit(5), 80u);
  EXPECT_EQ(chapter_titles_token_limit(40), 256u);
}

TEST(ParseChapterTitles, TakesTheListWholeOrNotAtAll) {
  struct Case {
    std::string reply;
    std::size_t chapters;
    Titles titles;
  };
  const std::string hundred(100, 'x');
  // The title count must match exactly, and one unusable entry, such as "..." or a number, rejects
  // the list. In "Step [1]" the earlier bracket spoils the reply, while a bracket inside a string
  // does not end the list.
  const Case cases[] = {
      {R"(Sure: ["Budget review", "Hiring plan"] hope that helps)", 2, std::vector<std::string>{"Budget review", "Hiring plan"}},
      {R"(Sure: ["Budget review", "Hiring plan"] hope that helps)", 3, std::nullopt},
      {R"(["\"Kickoff.\"", "  'Wrap-up:'  "])", 2, std::vector<std::string>{"Kickoff", "Wrap-up"}},
      {R"(["...", "fine"])", 2, std::nullopt},
      {"[\"" + hundred + "\"]", 1, std::vector<std::string>{std::string(80, 'x')}},
      {R"(Step [1]: ["A b", "C d"])", 2, std::nullopt},
      {R"(["A b", 3])", 2, std::nullopt},
      {R"(["A ] b", "C d"] trailing [ junk)", 2, std::vector<std::string>{"A ] b", "C d"}},
      {R"(["unclosed", )", 2, std::nullopt},
      {"no array here", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chapter_titles(c.reply, c.chapters), c.titles) << c.reply;
}

}  // namespace
}  // namespace kelvanto::summarize
