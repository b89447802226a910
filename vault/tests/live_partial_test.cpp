/*
 * Runs the live partial reader and writer against each other: text that goes in one result per
 * line must come back as the same lines, without the header. The reader is first tried on
 * hand-made text, then on a file filled by two writers in turn.
 */
#include "kelvanto/vault/live_partial.hpp"

#include <gtest/gtest.h>

#include <string>

#include "index_test_support.hpp"
#include "writers_test_support.hpp"

namespace kelvanto::vault {
namespace {

using Lines = std::vector<std::string_view>;

TEST(ProvisionalLines, SkipsTheHeaderAndBlankLinesOnly) {
  const std::string header(live_partials_header);
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  // Only an exact header line is skipped, so the header plus a space comes back as text. A line
  // holding just U+3000 counts as blank.
  const Case cases[] = {
      {"", {}},
      {header + "\n\n   \n\t\r\n", {}},
      {header + " \n", {header + " "}},
      {header + "\r\nfirst\r\n  second  \nlast", {"first", "  second  ", "last"}},
      {"one\r", {"one\r"}},  // a carriage return only counts before a line feed
      {"a\n\u3000\nb\n", {"a", "b"}},
  };
  for (const Case& c : cases) {
    const Lines lines = provisional_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.expected) << c.text;
  }
}

TEST(LivePartialsWriter, HeaderOnceThenOneLinePerResult) {
  testing::TempVault vault;
  const std::filesystem::path path = vault.root() / kLivePartialsFileName;
  {
    auto writer = LivePartialsWriter::open(path);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(append_live_partial_line(*writer, "hello there").has_value());
    ASSERT_TRUE(append_live_partial_line(*writer, "two\nlines").has_value());
  }
  {
    // Opening an existing file must append and add no second header; the expected text has one
    // header above all three results.
    auto resumed = LivePartialsWriter::open(path);
    ASSERT_TRUE(resumed.has_value());
    ASSERT_TRUE(append_live_partial_line(*resumed, "again").has_value());
  }
  const std::string text = testing::read_file(path);
  EXPECT_EQ(text, std::string(live_partials_header) + "\nhello there\ntwo lines\nagain\n");
  EXPECT_EQ(provisional_lines(text), (Lines{"hello there", "two lines", "again"}));

  // Opening does not create a missing parent folder, it fails.
  EXPECT_FALSE(LivePartialsWriter::open(vault.root() / "missing" / kLivePartialsFileName).has_value());
}

}  // namespace
}  // namespace kelvanto::vault
