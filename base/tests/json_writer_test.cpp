/*
 * Tests JSON output: number formatting, string escaping and the two layouts, compact and pretty.
 * Values are built with chained add and push calls or parsed from text, then written and compared
 * byte for byte. Several tests feed the output back into parse, so the writer and the reader have
 * to agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kelvanto/base/json.hpp"

namespace kelvanto::base::json {
namespace {

TEST(JsonWriter, FloatsUseTheirOwnShortestForm) {
  // Shortest digits that identify the float, always with ".0" or an exponent so they read as
  // floating point. 1e12 is still written out while 1e13 is not; at the small end the change lies
  // between 1e-6 and 1e-7. 123456789 isn't exact in a float: eight digits suffice, padded to
  // 123456790.
  const std::pair<float, std::string> floats[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.9f, "0.9"},
      {0.55f, "0.55"},
      {0.7f, "0.7"},
      {0.02f, "0.02"},
      {-0.0f, "-0.0"},
      {0.0f, "0.0"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {123456789.0f, "123456790.0"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& [x, text] : floats) EXPECT_EQ(format_f32(x), text) << text;

  // Doubles switch at other points: 1e16 upwards and 1e-6 downwards use an exponent. The last case
  // shows why floats need their own function: 0.9f widened to a double prints as
  // 0.8999999761581421.
  const std::pair<double, std::string> doubles[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {5e-324, "5e-324"},
      {static_cast<double>(0.9f), "0.8999999761581421"},
  };
  for (const auto& [x, text] : doubles) EXPECT_EQ(format_f64(x), text) << text;
}

TEST(JsonWriter, ShortestFormsReadBackExactly) {
  // Includes a subnormal, 1e-40. The text is read as a double and then narrowed, which must give
  // the same float again.
  for (float x : {0.1f, 0.9f, 1.0f / 3.0f, 3.14159274f, 1e-40f, 7.0e22f, 0.55f}) {
    auto read = parse(format_f32(x));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(static_cast<float>(read->as_f64()), x);
  }
  // Includes the smallest normal and the largest finite double.
  for (double x : {0.1, 1.0 / 3.0, 2.2250738585072014e-308, 1.7976931348623157e308, -123456.789e10}) {
    auto read = parse(format_f64(x));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->as_f64(), x);
  }
}

TEST(JsonWriter, NonFiniteNumbersAreWrittenAsNull) {
  auto v = Value::array()
               .push(Value::f32(std::numeric_limits<float>::quiet_NaN()))
               .push(Value::f32(std::numeric_limits<float>::infinity()))
               .push(Value::f64(-std::numeric_limits<double>::infinity()));
  // JSON has no notation for these, so the type is lost and they read back as null.
  EXPECT_EQ(write_compact(v), "[null,null,null]");
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  // DEL, the slash and characters beyond ASCII are written as they are; control characters without
  // a short form get four lowercase hex digits.
  write_string(out, "a\"b\\c\n\r\t\b\f\x01\x1f\x7f \xc3\xa9/\xf0\x9f\x98\x80");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9/\xf0\x9f\x98\x80\"");
  out.clear();
  write_string(out, std::string("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

// Keys are deliberately out of alphabetical order, so a writer that sorted them would fail both
// layout tests.
Value sample() {
  return Value::object()
      .add("z", Value::u64(1))
      .add("b", Value::array())
      .add("c", Value::object())
      .add("d", Value::array().push(Value::i64(-1)).push(Value::object().add("x", Value::null())))
      .add("a", Value::string("s"))
      .add("f", Value::f32(0.9f))
      .add("g", Value::f64(2.0))
      .add("t", Value::boolean(true));
}

TEST(JsonWriter, PrettyLayout) {
  // Empty arrays and objects stay on one line, and no newline follows the last brace.
  EXPECT_EQ(write_pretty(sample()),
            "{\n"
            "  \"z\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    -1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": \"s\",\n"
            "  \"f\": 0.9,\n"
            "  \"g\": 2.0,\n"
            "  \"t\": true\n"
            "}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value::string("x")), "\"x\"");
}

TEST(JsonWriter, CompactLayout) {
  EXPECT_EQ(write_compact(sample()),
            R"({"z":1,"b":[],"c":{},"d":[-1,{"x":null}],"a":"s","f":0.9,"g":2.0,"t":true})");
}

TEST(JsonWriter, ReadAndWriteRoundTrip) {
  // Already in the writer's own layout and escape style, so the output must equal it exactly. The
  // repeated key and the largest u64 would be lost if members were merged or integers went through
  // a double.
  const std::string text =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"model\": \"whisper \\\"large\\\"\",\n"
      "  \"language\": null,\n"
      "  \"duration_ms\": 18446744073709551615,\n"
      "  \"offset\": -42,\n"
      "  \"segments\": [\n"
      "    {\n"
      "      \"text\": \"Grüße\\n\\u0007\",\n"
      "      \"confidence\": 0.30000000000000004\n"
      "    }\n"
      "  ],\n"
      "  \"dup\": 1,\n"
      "  \"dup\": 2,\n"
      "  \"empty\": {}\n"
      "}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(write_pretty(*v), text);
  // Going through the compact form as well shows that it drops nothing but whitespace.
  auto again = parse(write_compact(*v));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(write_pretty(*again), text);
}

TEST(JsonWriter, PathsMustBeUtf8) {
  EXPECT_EQ(path_to_string("/tmp/Grüße").value(), "/tmp/Grüße");
  // The byte FF occurs nowhere in valid UTF-8. The error has no source position, so its text ends
  // without a line and column.
  auto bad = path_to_string(std::filesystem::path("/tmp/\xff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace kelvanto::base::json
