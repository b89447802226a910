/*
 * Pins the exact text the YAML writer produces and checks that the parser turns it back into the
 * same tree. Trees are built by hand or parsed from a source, then go through emit; the tests
 * compare the text, the tree read back from it, or both. Where a node came from matters:
 * hand-built text is quoted if a reader could take it for another type, while a scalar parsed from
 * plain source stays plain. The random tests use fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include "kelvanto/base/yaml.hpp"

namespace kelvanto::base::yaml {
namespace {

Node text(std::string value) {
  return Node::string(std::move(value));
}

Node map(std::initializer_list<std::pair<std::string, Node>> entries) {
  std::vector<Entry> out;
  for (const auto& [key, value] : entries) out.push_back(Entry{text(key), value});
  return Node::mapping(std::move(out));
}

// On failure this records the writer's message and returns an empty text. ASSERT macros need a
// function returning void, so the test goes on from here.
std::string emitted(const Node& node) {
  auto out = emit(node);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : "";
}

TEST(YamlEmit, WritesBlockLayout) {
  // List items sit at the same column as their key. The key `y` is quoted because YAML 1.1 takes
  // it for a boolean, and the text 2024 because it would read back as an integer.
  Node doc = map({
      {"title", text("Weekly sync")},
      {"count", Node::unsigned_integer(3)},
      {"empty", Node::sequence()},
      {"none", Node::mapping()},
      {"list", Node::sequence({text("a"), text("2024")})},
      {"nested", map({{"key", text("value")},
                      {"inner", Node::sequence({map({{"x", Node::integer(1)}, {"y", Node::null()}}),
                                                Node::sequence({text("deep"), text("er")})})}})},
      {"notes", text("line one\nline two")},
      {"last", Node::boolean(false)},
  });
  EXPECT_EQ(emitted(doc),
            "title: Weekly sync\n"
            "count: 3\n"
            "empty: []\n"
            "none: {}\n"
            "list:\n"
            "- a\n"
            "- '2024'\n"
            "nested:\n"
            "  key: value\n"
            "  inner:\n"
            "  - x: 1\n"
            "    'y': null\n"
            "  - - deep\n"
            "    - er\n"
            "notes: |-\n"
            "  line one\n"
            "  line two\n"
            "last: false\n");
}

TEST(YamlEmit, QuotesTextsOnlyWhereTheyWouldReadBackOtherwise) {
  // Trailing breaks decide the block header: none gives |-, one gives |, more give |+. A first
  // line that is empty or starts with a space needs the explicit indent of |2-, since a reader
  // would otherwise work out the indent from that line. Carriage returns, control characters other
  // than tab, and texts of nothing but breaks go into double quotes, the one style with escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"true", "'true'"},
      {"yes", "'yes'"},
      {"Off", "'Off'"},
      {"123", "'123'"},
      {"0x1F", "'0x1F'"},
      {"1_000", "'1_000'"},
      {"2024-05-01", "'2024-05-01'"},
      {"1:30", "'1:30'"},
      {"0b101", "'0b101'"},
      {"0.1.0", "0.1.0"},
      {"1.5", "'1.5'"},
      {".inf", "'.inf'"},
      {"-x", "'-x'"},
      {"[x]", "'[x]'"},
      {"@home", "'@home'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"key:", "'key:'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"tab\there", "'tab\there'"},
      {"'quoted'", "'''quoted'''"},
      {"it's fine", "it's fine"},
      {"a:b#c", "a:b#c"},
      {"Müller ✓ 会議", "Müller ✓ 会議"},
      // What YAML 1.1 readers (PyYAML, js-yaml) take for numbers, dates and their special keys.
      {"2024-05-01T10:00:00Z", "'2024-05-01T10:00:00Z'"},
      {"2025-01-01 10:00:00", "'2025-01-01 10:00:00'"},
      {"2025-1-1t10:00:00.5 +01:00", "'2025-1-1t10:00:00.5 +01:00'"},
      {"2025-01-01 meeting", "2025-01-01 meeting"},
      {"+0x10", "'+0x10'"},
      {"-0b1_0", "'-0b1_0'"},
      {"0o17", "'0o17'"},
      {"190:20:30.15", "'190:20:30.15'"},
      {"1_000.5", "'1_000.5'"},
      {".5_0", "'.5_0'"},
      {"1e5", "'1e5'"},
      {"=", "'='"},
      {"<<", "'<<'"},
      {"a=b", "a=b"},
      {"1.2.3", "1.2.3"},
      // A line that would read as a note header's closing fence is never written on a line of its own.
      {"x\n---\ny", "\"x\\n---\\ny\""},
      {"x\n  ---  \n", "\"x\\n  ---  \\n\""},
      {"x\n----\ny", "|-\n  x\n  ----\n  y"},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
      {"keeps\n\n", "|+\n  keeps\n"},
      {" indented\nnext", "|2-\n   indented\n  next"},
      {"\nafter a break", "|2-\n\n  after a break"},
      {"\n\n", "\"\\n\\n\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {"bell\x07", "\"bell\\x07\""},
      {"nel\u0085", "\"nel\\N\""},
      {"bom\uFEFF", "\"bom\\uFEFF\""},
      {"ls\u2028", "\"ls\\L\""},
  };
  // The expected column leaves out the final newline, which is added here. For `keeps` with two
  // breaks, that newline forms the blank line that |+ preserves.
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(emitted(map({{"v", text(value)}})), "v: " + expected + "\n") << value;
  }
  std::string long_text(5000, 'x');
  EXPECT_EQ(emitted(map({{"v", text(long_text)}})), "v: " + long_text + "\n");
}

TEST(YamlEmit, WritesNumbersExactly) {
  // Rows sit on both sides of each change of notation: 1e-5 is written in full but 1e-6 gets an
  // exponent, and 1e15 is written in full but 1e16 is not. 0.1 + 0.2 needs all 17 digits, because
  // 0.3 would read back as a different double.
  const std::pair<Node, std::string> cases[] = {
      {Node::floating(1.0), "1.0"},
      {Node::floating(0.1), "0.1"},
      {Node::floating(-0.0), "-0.0"},
      {Node::floating(0.0001), "0.0001"},
      {Node::floating(0.0424), "0.0424"},
      {Node::floating(1e-5), "0.00001"},
      {Node::floating(1e-6), "1.0e-6"},
      {Node::floating(1.5e-7), "1.5e-7"},
      {Node::floating(-2.5e-10), "-2.5e-10"},
      {Node::floating(0.1 + 0.2), "0.30000000000000004"},
      {Node::floating(1e15), "1000000000000000.0"},
      {Node::floating(1e16), "1.0e+16"},
      {Node::floating(1e20), "1.0e+20"},
      {Node::floating(1e300), "1.0e+300"},
      {Node::floating(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Node::floating(std::numeric_limits<double>::denorm_min()), "5.0e-324"},
      {Node::floating(std::numeric_limits<double>::quiet_NaN()), ".nan"},
      {Node::floating(std::numeric_limits<double>::infinity()), ".inf"},
      {Node::floating(-std::numeric_limits<double>::infinity()), "-.inf"},
      {Node::unsigned_integer(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Node::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& [node, expected] : cases) {
    std::string out = emitted(map({{"v", node}}));
    EXPECT_EQ(out, "v: " + expected + "\n");
    auto back = parse(out);
    ASSERT_TRUE(back.has_value());
    // The NaN row passes only if node equality counts two NaNs as equal, which == on doubles does
    // not. That == would also take 0.0 for -0.0, so the text comparison above is what holds the
    // sign.
    EXPECT_EQ(*back->find("v"), node) << expected;
  }
}

// YAML 1.1 readers take a plain scalar for a float only with a dot and a signed exponent;
// anything else ("1e-04", "1e20") reads there as text.
TEST(YamlEmit, FloatsReadBackAsFloatsUnderYaml11And12) {
  // Both alternatives demand a dot, and an exponent needs its sign: 1.0e-6 matches, while 1e-06
  // fails for lack of a dot and 1.0e20 for lack of a sign.
  const std::regex yaml11_float(R"([-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?|[-+]?\.(inf|nan))");
  std::mt19937_64 random(20240501);
  for (int round = 0; round < 10000; ++round) {
    // Reinterpreting random bits spreads the values over the whole exponent range. One exponent
    // field in 2048 is all ones, so about five of the 10000 rounds give a NaN or an infinity.
    const double x = std::bit_cast<double>(random());
    const std::string text = format_float(x);
    EXPECT_TRUE(std::regex_match(text, yaml11_float)) << text;
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, Node::floating(x)) << text;
  }
  for (double x : {0.0001, 3e-5, 0.5, 7.0, 123.456}) {  // random bits rarely land here
    EXPECT_TRUE(std::regex_match(format_float(x), yaml11_float)) << format_float(x);
  }
}

TEST(YamlEmit, WritesTagsAndUnusualKeysBack) {
  const std::string source =
      "a: !custom x\n"
      "b: !!str 12\n"
      "c: !set\n"
      "  k: v\n"
      "d: !<tag:example.com,2024:thing> [1]\n"
      "? [complex, key]\n"
      ": value\n"
      "12: numeric key\n"
      "null: null key\n";
  auto doc = parse(source);
  ASSERT_TRUE(doc.has_value());
  std::vector<Entry> entries = doc->entries();
  // YAML allows at most 1024 characters for a key written as `key: value`, and such a key cannot
  // hold an unescaped line break. These two keys force the writer into another form, which the
  // round trip then checks.
  entries.push_back(Entry{text(std::string(1500, 'k')), text("long key")});
  entries.push_back(Entry{text("multi\nline key"), text("v")});
  Node extended = Node::mapping(entries);
  std::string out = emitted(extended);
  // Only the start is compared as text. It also shows that flow layout is not kept: [1] comes out
  // as a block item under its tag.
  EXPECT_TRUE(
      out.starts_with("a: !custom x\nb: !!str 12\nc: !set\n  k: v\nd: !<tag:example.com,2024:thing>\n- 1\n"))
      << out;
  auto back = parse(out);
  ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << out;
  EXPECT_EQ(*back, extended);
}

TEST(YamlEmit, WritesPlainScalarsBackAsTheyWereWritten) {
  // Texts under the core schema that YAML 1.1 readers see as dates, flags and numbers: a person
  // who wrote them plain meant what those readers see, so they stay plain.
  auto doc = parse(
      "due_date: 2026-02-13\ndone: yes\nn: +0x10\nk: -a\n?x: y\nwhen: 2025-01-01 10:00:00\nfolded: a\n  b\n"
      "quoted: 'yes'\nlist: [on, 1:30]\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(
      emitted(*doc),
      "due_date: 2026-02-13\ndone: yes\nn: +0x10\nk: -a\n?x: y\nwhen: 2025-01-01 10:00:00\nfolded: a b\n"
      "quoted: 'yes'\nlist:\n- on\n- 1:30\n");
  auto back = parse(emitted(*doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *doc);
}

TEST(YamlEmit, RefusesInvalidUtf8) {
  auto out = emit(map({{"v", text("bad \xC3")}}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::emit);
}

// Random texts built from the fragments that trip YAML writers must all read back unchanged, as
// keys, values, list items, nested values and whole documents.
TEST(YamlEmit, TrickyTextsReadBackUnchanged) {
  // Joined pieces make trouble that no single one has, such as `---` between two line breaks. The
  // empty fragment lets a whole text come out empty.
  const std::string fragments[] = {
      "",    " ",    "  ", "\n", "\n\n", "\r",     "\t",       "#",      ": ",   " #",   "-",
      "- ",  "?",    "'",  "\"", "\\",   "true",   "null",     "~",      "yes",  "0x1F", "12",
      "1.5", ".inf", "é",  "✓",  "会",   "\u0085", "\u2028",   "\uFEFF", "\x01", "\x7f", "---",
      "...", "|",    ">",  "a",  "b c",  "[",      "]",        "{",      "}",    ",",    "&a",
      "*a",  "!tag", "%",  "@",  "`",    ":",      "\xC2\xA0", "%20",    "<<",   "=",
  };
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> length(1, 6);
  for (int round = 0; round < 10000; ++round) {
    std::string value;
    for (int n = length(random); n > 0; --n) value += fragments[pick(random)];
    // The same text appears in several positions and depths because a style that works in one can
    // fail in another: a block scalar cannot be the key of a `key: value` line.
    Node doc = Node::mapping({
        Entry{text(value), text(value)},
        Entry{text("list"), Node::sequence({text(value), Node::sequence({text(value)})})},
        Entry{text("nested"), map({{"k", text(value)}, {"m", map({{"deeper", text(value)}})}})},
    });
    for (const Node& node : {doc, text(value)}) {
      auto out = emit(node);
      ASSERT_TRUE(out.has_value()) << out.error().message;
      auto back = parse(*out);
      ASSERT_TRUE(back.has_value()) << back.error().message << "\n--- text ---\n" << *out;
      ASSERT_EQ(*back, node) << *out;
    }
  }
}

}  // namespace
}  // namespace kelvanto::base::yaml
