/*
 * Checks what the YAML parser makes of a source: the type each scalar resolves to, the order,
 * tags, styles and positions it keeps, and the messages it fails with. Most checks go through two
 * helpers, one expecting a tree and one expecting an error; both record a failure and return an
 * empty result when the parse goes the other way. The last groups cover the limits on alias
 * expansion and depth, and block scalars.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::base::yaml {
namespace {

Node parsed(std::string_view text) {
  auto node = parse(text);
  EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message);
  return node ? *node : Node();
}

std::string parse_error(std::string_view text) {
  auto node = parse(text);
  EXPECT_FALSE(node.has_value());
  return node ? "" : node.error().message;
}

struct ResolveCase {
  std::string source;  // the value after "v: "
  Node::Value expected;
};

TEST(YamlParse, ResolvesScalarsByTheCoreSchema) {
  using S = std::string_view;
  const double inf = std::numeric_limits<double>::infinity();
  // The variant alternative is compared along with the amount: integers without a minus sign are
  // unsigned, negative ones signed. 18446744073709551615 is the largest that fits, so one more
  // becomes a double. Quotes and !!str force text, while an unknown tag such as !thing leaves the
  // resolution alone.
  const ResolveCase cases[] = {
      {"", std::monostate{}},
      {"~", std::monostate{}},
      {"null", std::monostate{}},
      {"NULL", std::monostate{}},
      {"true", true},
      {"False", false},
      {"tRUE", S("tRUE")},
      {"yes", S("yes")},
      {"0", std::uint64_t{0}},
      {"+12", std::uint64_t{12}},
      {"-12", std::int64_t{-12}},
      {"0x1F", std::uint64_t{31}},
      {"0o17", std::uint64_t{15}},
      {"0b1", S("0b1")},
      {"1_000", S("1_000")},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-1e3", -1000.0},
      {".inf", inf},
      {"-.Inf", -inf},
      {"12:30", S("12:30")},
      {"2024-05-01T10:00:00Z", S("2024-05-01T10:00:00Z")},
      {"'12'", S("12")},
      {"\"true\"", S("true")},
      {"!!str 12", S("12")},
      {"!!int 12", std::uint64_t{12}},
      {"!thing 12", std::uint64_t{12}},
  };
  for (const auto& c : cases) {
    Node doc = parsed("v: " + c.source + "\n");
    ASSERT_NE(doc.find("v"), nullptr) << c.source;
    EXPECT_EQ(doc.find("v")->value(), c.expected) << c.source;
  }
  // NaN differs from itself under ==, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(std::get<double>(parsed("v: .NaN").find("v")->value())));
}

TEST(YamlParse, KeepsOrderDuplicatesTagsAndPositions) {
  Node doc = parsed("b: 1\na: &x\n  - one\n  - !custom two\nb: 'q'\nc: *x\n!!str d: !set {k: v}\n");
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.entries().size(), 5u);
  EXPECT_EQ(doc.entries()[0].key.text(), "b");
  EXPECT_EQ(doc.entries()[2].key.text(), "b");
  EXPECT_EQ(doc.entries()[2].value.style(), ScalarStyle::single_quoted);
  const Node& list = doc.entries()[1].value;
  ASSERT_TRUE(list.is_sequence());
  EXPECT_EQ(list.mark(), (Mark{1, 3}));  // the anchor starts the node
  EXPECT_EQ(list.items()[1].tag(), "!custom");
  EXPECT_EQ(list.items()[1].mark(), (Mark{3, 4}));
  EXPECT_EQ(doc.entries()[3].value, list);
  EXPECT_EQ(doc.entries()[4].key.tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(doc.entries()[4].value.tag(), "!set");
}

TEST(YamlParse, RequiresExactlyOneDocument) {
  EXPECT_EQ(parse_error(""), "EOF while parsing a value");
  EXPECT_EQ(parse_error("# nothing but a comment\n"), "EOF while parsing a value");
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"),
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_TRUE(parse("--- a\n...\n").has_value());
}

TEST(YamlParse, ReportsSyntaxErrorsWithTheirPosition) {
  EXPECT_EQ(parse_error("a: b: c\n"), "mapping values are not allowed in this context at line 1 column 5");
  EXPECT_EQ(parse_error("a: *missing\n"), "unknown anchor at line 1 column 4");
  // Cutting at 38 characters drops the position, so this case checks only the wording.
  EXPECT_EQ(parse_error("a: [1, 2\n").substr(0, 38), "did not find expected ',' or ']' at li");
}

TEST(YamlParse, BoundsAliasExpansionAndNesting) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level multiplies by ten: a0 holds 10 items, a1 stands for 100 and a8 for 10^9, all from
  // nine short lines.
  for (int level = 1; level < 9; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    bomb += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  EXPECT_EQ(parse_error(bomb), "repetition limit exceeded");

  // The 257th bracket is the first one refused, so 256 nested lists are the deepest accepted, as
  // the next check confirms.
  EXPECT_EQ(parse_error(std::string(300, '[') + std::string(300, ']')),
            "recursion limit exceeded at line 1 column 257");
  EXPECT_TRUE(parse(std::string(256, '[') + std::string(256, ']')).has_value());

  // Aliases that each add a level must not grow the tree past the depth limit either.
  std::string chain = "a0: &a0 [[[[[[[[[[x]]]]]]]]]]\n";
  for (int level = 1; level < 40; ++level) {
    chain += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [[[[[[[[[[*a" +
             std::to_string(level - 1) + "]]]]]]]]]]\n";
  }
  EXPECT_TRUE(parse_error(chain).starts_with("recursion limit exceeded at line 26 column "));
}

TEST(YamlParse, ReadsBlockScalarsAndEscapes) {
  Node doc = parsed("a: |-\n  one\n\n  two\nb: \"tab\\there\\r\"\nc: >\n  folded\n  line\n");
  // The blank line inside the literal block stays, while |- drops the final break. The folded
  // block below joins its lines with a space and keeps one break at the end.
  EXPECT_EQ(doc.find("a")->text(), "one\n\ntwo");
  EXPECT_EQ(doc.find("a")->style(), ScalarStyle::literal);
  EXPECT_EQ(doc.find("b")->text(), "tab\there\r");
  EXPECT_EQ(doc.find("c")->text(), "folded line\n");
}

}  // namespace
}  // namespace kelvanto::base::yaml
