/*
 * Tests the JSON parser from both sides: what it rejects, with exact messages and positions, and
 * what it keeps of valid input. Error tests run tables of broken text, truncations and single-byte
 * damage through parse. The others walk the resulting Value tree for member order, source
 * positions, number kinds and decoded strings. Lines count from 1 and columns count bytes, with
 * column 0 meaning that nothing on the line has been read yet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelvanto/base/json.hpp"

namespace kelvanto::base::json {
namespace {

// The input is a std::string so that cases can contain NUL bytes.
struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonReader, MalformedInputGivesMessageWithPosition) {
  // Most errors point at the byte that can't continue the text: in "[1 2]" that is the 2 in column
  // 4. At the end of input the last byte read is given, so a final newline leads to column 0 of
  // the next line. Bad UTF-8 is reported at the closing quote, since the string is checked as a
  // whole: the FF in column 9 gives column 10. A byte order mark is not skipped.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
      {"{\n  \"a\": 1\n ", "EOF while parsing an object at line 3 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\"}", "expected `,` or `}` at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"{\n  \"enabled\": tru }", "expected ident at line 2 column 17"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {"[\"ok\", \"\xff\"]", "invalid unicode code point at line 1 column 10"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.input;
  }
}

TEST(JsonReader, DamagedDocumentsFailWithAPosition) {
  // Mixes escapes, raw multi-byte characters, nesting and line breaks so that cuts and damage hit
  // many parser states.
  const std::string good =
      "{\n  \"a\": [1, -2.5e3, true, null, \"x\\u00e9\\n\"],\n  \"b\": {\"c\": "
      "\"Gr\xc3\xbc\xc3\x9f\xc3\xa9\"}\n}";
  ASSERT_TRUE(parse(good).has_value());
  // The outer brace closes only with the last byte, so every shorter prefix is unfinished and must
  // count as end of input. That holds even for a cut within a multi-byte character, because the
  // unclosed string is noticed first.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto r = parse(good.substr(0, cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_TRUE(r.error().is_eof()) << cut << ": " << r.error().to_string();
    EXPECT_GE(r.error().position.line, 1u);
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    // Damage may leave valid JSON, for instance 9 in place of 1, so success is allowed; a failure
    // must carry a real line number.
    for (const char replacement : {'\0', '"', '{', ']', '\\', '\xff', '9'}) {
      std::string damaged = good;
      damaged[at] = replacement;
      auto r = parse(damaged);
      if (!r) {
        EXPECT_GE(r.error().position.line, 1u) << at;
      }
    }
  }
}

TEST(JsonReader, EofErrorsAreTellable) {
  // An unclosed list could be completed by more input, whereas a wrong bracket could not.
  EXPECT_TRUE(parse("{\"a\": [").error().is_eof());
  EXPECT_FALSE(parse("{\"a\": ]").error().is_eof());
}

TEST(JsonReader, NestingDepthIsLimited) {
  // Builds the given number of lists inside one another, with nothing in the innermost.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // By default 127 levels pass, and the 128th opening bracket is refused where it stands.
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // A very deep file is an ordinary error, not a stack overflow.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().code, ErrorCode::recursion_limit_exceeded);
  EXPECT_TRUE(parse(nested(200), ParseOptions{.max_depth = 256}).has_value());
}

TEST(JsonReader, ObjectsKeepMemberOrderAndDuplicates) {
  // The key "b" occurs twice on purpose: both members must survive in source order, although a
  // lookup sees just the first.
  auto v = parse("{\n  \"b\": [1, -2, 3.5, \"s\"],\n  \"a\": true,\n  \"b\": null\n}");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto& members = v->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_TRUE(members[2].value.is_null());
  EXPECT_EQ(members[2].key_end, (Position{4, 5}));
  // find gives the first occurrence.
  EXPECT_TRUE(v->find("b")->is_array());
  EXPECT_EQ(v->find("zz"), nullptr);

  const Value& list = members[0].value;
  // A value's start is its first character, for a list its opening bracket in column 8; the end is
  // the closing bracket in column 24.
  EXPECT_EQ(list.position(), (Position{2, 8}));
  EXPECT_EQ(list.end_position(), (Position{2, 24}));
  EXPECT_EQ(list.as_array()[3].position(), (Position{2, 21}));
  EXPECT_EQ(list.as_array()[3].end_position(), (Position{2, 23}));
  EXPECT_EQ(v->position(), (Position{1, 1}));
  EXPECT_EQ(v->end_position(), (Position{5, 1}));
}

TEST(JsonReader, NumbersKeepIntegersExact) {
  // Covers the edges of the integer types, one step beyond each, and decimals too small for a
  // double.
  auto v = parse(
      "[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809, "
      "-0, 1.0, 1e2, 2.5E-3, 1e-400, 0.0000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001]");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Kind::u64);
  EXPECT_EQ(a[0].as_u64(), 0u);
  // The largest u64 must stay exact; passing through a double would round it to 2^64.
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[2].kind(), Kind::i64);
  EXPECT_EQ(a[2].as_i64(), INT64_MIN);
  // One above the u64 range falls back to a double instead of failing, as does one below the i64
  // range.
  EXPECT_EQ(a[3].kind(), Kind::f64);
  EXPECT_EQ(a[3].as_f64(), 18446744073709551616.0);
  EXPECT_EQ(a[4].kind(), Kind::f64);
  EXPECT_EQ(a[4].as_f64(), -9223372036854775809.0);
  // An integer has no negative zero, so "-0" becomes a double to keep its sign.
  EXPECT_EQ(a[5].kind(), Kind::f64);
  EXPECT_TRUE(std::signbit(a[5].as_f64()));
  EXPECT_EQ(a[6].kind(), Kind::f64);
  EXPECT_EQ(a[7].as_f64(), 100.0);
  EXPECT_EQ(a[8].as_f64(), 0.0025);
  // Numbers too small for a double become zero, unlike those too large, which are errors.
  EXPECT_EQ(a[9].as_f64(), 0.0);
  EXPECT_EQ(a[10].as_f64(), 0.0);
  EXPECT_EQ(
      parse("1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000")
          .error()
          .message,
      "number out of range");
}

TEST(JsonReader, StringEscapesDecode) {
  // In the raw literal the backslashes reach the parser untouched. The pair d83d and de00 joins
  // into U+1F600: 10000 + (3d shifted left by 10 bits) + 200, all in hex.
  auto v = parse(R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00 é")");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->as_string(), "\" \\ / \b \f \n \r \t \xc3\xa9 \xf0\x9f\x98\x80 \xc3\xa9");
  // An escaped NUL is a legal character and must not end the string.
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
}

}  // namespace
}  // namespace kelvanto::base::json
