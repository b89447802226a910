/*
 * Tests the layer that turns parsed JSON values into typed fields, mostly through the exact text
 * of its errors. The fixture parses one sample document and opens an ObjectDecoder on it, from
 * which tests request fields by name with right and wrong types. Later tests call the free decode
 * functions directly, then decode_fields, which fills a whole struct from a table of fields. Since
 * messages carry positions taken from the source text, changing the sample's layout changes the
 * expected strings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kelvanto/base/json.hpp"

namespace kelvanto::base::json {
namespace {

// Positions below count columns in these lines.
const char* const kDocument =
    "{\n"
    "  \"flag\": \"x\",\n"          // 2
    "  \"count\": -1,\n"            // 3
    "  \"big\": 5000000000,\n"      // 4
    "  \"ratio\": 1e39,\n"          // 5
    "  \"name\": 5,\n"              // 6
    "  \"list\": {},\n"             // 7
    "  \"mode\": \"Accepted\",\n"   // 8
    "  \"frac\": 1.5,\n"            // 9
    "  \"nothing\": null,\n"        // 10
    "  \"items\": [true, false]\n"  // 11
    "}";                            // 12

// The order matters for the message, which lists the variants as they stand here.
constexpr std::array<std::string_view, 2> kDisclosure{"accepted", "declined"};

// Holds the parsed sample and a decoder opened on it for each test.
class JsonDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = parse(kDocument);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    value_ = std::move(*parsed);
    // Opened on the member rather than on the local parsed, so anything the decoder refers to in
    // the tree outlives SetUp.
    auto object = ObjectDecoder::open(value_, "struct Sample");
    ASSERT_TRUE(object.has_value());
    object_.emplace(*object);
  }

  // Gives a marker text for a success, so that a missing error shows as a readable mismatch
  // instead of an access to an absent error.
  template <class T>
  static std::string message(const std::expected<T, Error>& result) {
    return result.has_value() ? std::string("<no error>") : result.error().to_string();
  }

  Value value_;
  std::optional<ObjectDecoder> object_;
};

TEST_F(JsonDecoder, WrongTypesAndRangesNameWhatWasFound) {
  const ObjectDecoder& o = *object_;
  EXPECT_EQ(message(o.required_bool("flag")),
            "invalid type: string \"x\", expected a boolean at line 2 column 13");
  EXPECT_EQ(message(o.required_u32("count")),
            "invalid value: integer `-1`, expected u32 at line 3 column 13");
  EXPECT_EQ(message(o.required_u32("big")),
            "invalid value: integer `5000000000`, expected u32 at line 4 column 19");
  EXPECT_EQ(message(o.required_u64("frac")),
            "invalid type: floating point `1.5`, expected u64 at line 9 column 13");
  EXPECT_EQ(message(o.required_string("name")),
            "invalid type: integer `5`, expected a string at line 6 column 11");
  EXPECT_EQ(message(o.required_array("list")), "invalid type: map, expected a sequence at line 7 column 10");
  EXPECT_EQ(message(o.required_bool("nothing")),
            "invalid type: null, expected a boolean at line 10 column 17");
  EXPECT_EQ(message(o.required_u16("items")), "invalid type: sequence, expected u16 at line 11 column 11");
  // Variants match by exact case, so "Accepted" is unknown although "accepted" is listed.
  EXPECT_EQ(message(o.required_variant("mode", kDisclosure)),
            "unknown variant `Accepted`, expected `accepted` or `declined` at line 8 column 20");
  // A value that isn't a string gets the parser's general message here, not "invalid type".
  EXPECT_EQ(message(o.required_variant("name", kDisclosure)), "expected value at line 6 column 11");
  // A missing field has no place of its own, so the closing brace of the object is given.
  EXPECT_EQ(message(o.required_u32("absent")), "missing field `absent` at line 12 column 1");
  EXPECT_EQ(message(ObjectDecoder::open(value_.as_object()[0].value, "struct AppMeta")),
            "invalid type: string \"x\", expected struct AppMeta at line 2 column 13");
}

TEST_F(JsonDecoder, GoodValuesAndOptionals) {
  const ObjectDecoder& o = *object_;
  EXPECT_EQ(o.required_i64("count").value(), -1);
  EXPECT_EQ(o.required_u64("big").value(), 5000000000u);
  EXPECT_EQ(o.required_f64("frac").value(), 1.5);
  // An integer is accepted where a float is wanted; the reverse fails, as with frac above.
  EXPECT_EQ(o.required_f32("name").value(), 5.0f);
  // 1e39 does not fit a float: it reads as infinity and the caller decides.
  EXPECT_TRUE(std::isinf(o.required_f32("ratio").value()));
  EXPECT_EQ(o.required_f64("ratio").value(), 1e39);
  EXPECT_EQ(decode_f32(Value::f64(-1e39)).value(), -std::numeric_limits<float>::infinity());
  // Null and a missing key both read as no value, but a value of the wrong type is still an error.
  EXPECT_EQ(o.optional_bool("nothing").value(), std::nullopt);
  EXPECT_EQ(o.optional_bool("absent").value(), std::nullopt);
  EXPECT_EQ(message(o.optional_bool("flag")),
            "invalid type: string \"x\", expected a boolean at line 2 column 13");
  EXPECT_EQ(o.required_array("items").value().size(), 2u);
  EXPECT_EQ(decode_bool(o.required_array("items").value()[0]).value(), true);
}

TEST(JsonDecoderMessages, DescribeAndVariants) {
  EXPECT_EQ(describe(Value::string("a\"\\\n\t\x01\xc2\x85\xc3\xa9")),
            "string \"a\\\"\\\\\\n\\t\\u{1}\\u{85}\xc3\xa9\"");
  // The exponent form stays as it is, with no ".0" added.
  EXPECT_EQ(describe(Value::f64(1e20)), "floating point `1e20`");
  EXPECT_EQ(describe(Value::boolean(false)), "boolean `false`");
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  // The wording depends on the count: one variant stands alone, two are joined by "or" and three
  // are listed after "one of".
  EXPECT_EQ(unknown_variant("x", three, {}).to_string(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1), {}).to_string(),
            "unknown variant `x`, expected `a`");
  // The result is the index in the list, so "c" gives 2.
  EXPECT_EQ(decode_variant(Value::string("c"), three).value(), 2u);
  // This is 2^64, one more than a u64 holds. The parser has already made it a floating point
  // number, so the fault is one of type, not of range.
  auto big = parse("18446744073709551616");
  EXPECT_EQ(decode_u64(*big).error().to_string(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  // 2^63 still fits a u64 and so stays an integer, which makes this a range fault for i64.
  auto over = parse("9223372036854775808");
  EXPECT_EQ(decode_i64(*over).error().message, "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_u16(*parse("65536")).error().message, "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(decode_u16(*parse("65535")).value(), 65535);
}

TEST(JsonDecoderDuplicates, RepeatedKeysAreFoundWhereTheyRepeat) {
  auto v = parse(R"({"title": "a", "title": "b", "zz": 1, "zz": 2})");
  auto o = ObjectDecoder::open(*v).value();
  // Column 22 is the end of the second "title" key, not of the first.
  EXPECT_EQ(o.find("title").error().to_string(), "duplicate field `title` at line 1 column 22");
  // Keys nobody asks for may repeat.
  EXPECT_EQ(*o.find("other"), nullptr);
  // "zz" is listed first but "title" repeats earlier in the document, and the document's order
  // decides.
  constexpr std::array<std::string_view, 2> known{"zz", "title"};
  EXPECT_EQ(o.check_duplicates(known).error().message, "duplicate field `title`");
  constexpr std::array<std::string_view, 1> only_other{"other"};
  EXPECT_TRUE(o.check_duplicates(only_other).has_value());
}

// The plain member makes its field required; the optional ones may be missing or null.
struct Record {
  std::uint32_t a = 0;
  std::optional<std::uint32_t> b;
  std::optional<std::string> c;
};

std::expected<Record, Error> read_record(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  Record r;
  // Each entry ties a key to a member of r, so decoding writes straight into r. After a fault the
  // partly filled r is dropped.
  const Field fields[] = {field("a", r.a), field("b", r.b), field("c", r.c)};
  if (auto ok = decode_fields(*v, "struct Record", fields); !ok) return std::unexpected(ok.error());
  return r;
}

TEST(JsonDecodeFields, FirstFaultInDocumentOrderWins) {
  // In the first case the bad value at column 9 comes before the repeated key, so the type fault
  // wins. In the second the repeated key ends at column 12, before its own bad value, so the
  // duplicate wins. Missing fields are reported at the closing brace.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b": "x", "b": 1})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
      {R"({"b": 1, "b": "x"})", "duplicate field `b` at line 1 column 12"},
      {R"({"b": 1})", "missing field `a` at line 1 column 8"},
      {R"({"c": 1, "a": 1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"([1])", "invalid type: sequence, expected struct Record at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = read_record(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), expected) << text;
  }
}

TEST(JsonDecodeFields, UnknownKeysSkippedAndNullMeansAbsent) {
  auto r = read_record(R"({"zz": 1, "zz": [2], "a": 7, "b": null, "c": "hi"})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->a, 7u);
  EXPECT_EQ(r->b, std::nullopt);
  EXPECT_EQ(r->c, "hi");
  // For a required field null is a wrong type, not a missing field.
  EXPECT_EQ(read_record(R"({"a": null})").error().message, "invalid type: null, expected u32");
}

}  // namespace
}  // namespace kelvanto::base::json
