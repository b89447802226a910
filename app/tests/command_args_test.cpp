/*
 * Checks how command arguments are read from a JSON object: each getter gives either a typed value
 * or an error text naming the command, the key and what was found. Most cases parse a small JSON
 * text, wrap it in CommandArgs with a command name and ask for one key. The error texts are
 * compared whole, so a change of wording or punctuation fails here. The last test calls the
 * message builder directly to pin how strings and floating point numbers are quoted.
 */
#include "kelvanto/app/command_args.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>

namespace kelvanto::app {
namespace {

using nlohmann::json;

// Pairs an argument object, as JSON text, with the complete error it must give.
struct TypeCase {
  const char* args;
  const char* error;
};

// Only a JSON boolean is accepted: 1, "true" and null are refused and not converted. Keys are
// matched with their case, so "Enabled" counts as missing, while a null under the right key is a
// type error.
TEST(CommandArgs, BooleanArgumentErrorsNameCommandKeyAndFoundValue) {
  const std::array cases{
      TypeCase{R"({})", "command set_detection_enabled missing required key enabled"},
      TypeCase{R"({"Enabled":true})", "command set_detection_enabled missing required key enabled"},
      TypeCase{
          R"({"enabled":1})",
          "invalid args `enabled` for command `set_detection_enabled`: invalid type: integer `1`, expected a "
          "boolean"},
      TypeCase{R"({"enabled":-2})",
               "invalid args `enabled` for command `set_detection_enabled`: invalid type: integer `-2`, "
               "expected a "
               "boolean"},
      TypeCase{
          R"({"enabled":1.5})",
          "invalid args `enabled` for command `set_detection_enabled`: invalid type: floating point `1.5`, "
          "expected a boolean"},
      TypeCase{R"({"enabled":"true"})",
               "invalid args `enabled` for command `set_detection_enabled`: invalid type: string \"true\", "
               "expected a "
               "boolean"},
      TypeCase{R"({"enabled":null})",
               "invalid args `enabled` for command `set_detection_enabled`: invalid type: null, expected a "
               "boolean"},
      TypeCase{
          R"({"enabled":[]})",
          "invalid args `enabled` for command `set_detection_enabled`: invalid type: sequence, expected a "
          "boolean"},
      TypeCase{R"({"enabled":{}})",
               "invalid args `enabled` for command `set_detection_enabled`: invalid type: map, expected a "
               "boolean"},
  };
  for (const auto& c : cases) {
    const auto args = json::parse(c.args);
    const auto value = CommandArgs("set_detection_enabled", args).required_bool("enabled");
    ASSERT_FALSE(value.has_value()) << c.args;
    EXPECT_EQ(value.error(), c.error) << c.args;
  }
  // A present false is a value and must not be taken for a missing key.
  const auto args = json::parse(R"({"enabled":false})");
  EXPECT_EQ(CommandArgs("set_detection_enabled", args).required_bool("enabled").value(), false);
}

// Each number is kept as text so that it takes the whole way from JSON parsing to float. The cases
// cover signed integers, the largest unsigned 64-bit integer, which rounds to 2^64, and values
// past the float range, which become infinity with their sign and not an error.
TEST(CommandArgs, NumbersBecomeTheNearestSingleFloat) {
  struct NumberCase {
    const char* value;
    float expected;
  };
  const std::array cases{
      NumberCase{"1", 1.0F},
      NumberCase{"-3", -3.0F},
      NumberCase{"0.1", 0.1F},
      NumberCase{"0.7", 0.7F},
      NumberCase{"18446744073709551615", 18446744073709551615.0F},
      NumberCase{"3.40282356779733e38", FLT_MAX},     // above FLT_MAX, nearer to it than to the next power
      NumberCase{"3.4028235677973366e38", INFINITY},  // the halfway point rounds to even: infinity
      NumberCase{"1e39", INFINITY},
      NumberCase{"-1e39", -INFINITY},
  };
  for (const auto& c : cases) {
    const auto args = json::parse(std::string(R"({"value":)") + c.value + "}");
    const auto value = CommandArgs("set_overlap_near", args).required_f32("value");
    ASSERT_TRUE(value.has_value()) << c.value;
    // Exact equality is intended. A comparison with tolerance would accept a neighbouring float
    // and hide a wrong rounding.
    EXPECT_EQ(*value, c.expected) << c.value;
  }
  // Numeric text is not parsed as a number, and the boolean below does not become 1.
  const auto text = json::parse(R"({"value":"0.5"})");
  EXPECT_EQ(
      CommandArgs("set_overlap_near", text).required_f32("value").error(),
      "invalid args `value` for command `set_overlap_near`: invalid type: string \"0.5\", expected f32");
  const auto flag = json::parse(R"({"value":true})");
  EXPECT_EQ(
      CommandArgs("set_overlap_near", flag).required_f32("value").error(),
      "invalid args `value` for command `set_overlap_near`: invalid type: boolean `true`, expected f32");
}

// The getter can give three results: a text, no text, or an error. The outer value() fails on an
// error, so comparing with nullopt shows that a missing key and a null both count as success. A
// value of another type is still refused.
TEST(CommandArgs, OptionalTextTakesMissingAndNullAsNone) {
  const auto missing = json::object();
  const auto null_value = json::parse(R"({"path":null})");
  const auto text = json::parse(R"({"path":"/tmp/x"})");
  const auto number = json::parse(R"({"path":7})");
  EXPECT_EQ(CommandArgs("set_transcript_folder", missing).optional_string("path").value(), std::nullopt);
  EXPECT_EQ(CommandArgs("set_transcript_folder", null_value).optional_string("path").value(), std::nullopt);
  EXPECT_EQ(CommandArgs("set_transcript_folder", text).optional_string("path").value(), "/tmp/x");
  EXPECT_EQ(CommandArgs("set_transcript_folder", number).optional_string("path").error(),
            "invalid args `path` for command `set_transcript_folder`: invalid type: integer `7`, expected a "
            "string");
  // Required text does not accept null.
  EXPECT_EQ(CommandArgs("rename_note", null_value).required_string("path").error(),
            "invalid args `path` for command `rename_note`: invalid type: null, expected a string");
}

// The list of allowed names is passed in by the caller, and it shapes the error: two names are
// joined with "or", while three are introduced by "one of" and separated by commas.
TEST(CommandArgs, EnumerationsNameTheirVariants) {
  constexpr std::array<std::string_view, 2> two{"accepted", "declined"};
  constexpr std::array<std::string_view, 3> three{"open", "done", "dropped"};
  const auto maybe = json::parse(R"({"choice":"maybe"})");
  const auto number = json::parse(R"({"choice":1})");
  const auto good = json::parse(R"({"choice":"declined"})");
  EXPECT_EQ(
      CommandArgs("set_semantic_search_optin", maybe).required_enum("choice", two).error(),
      "invalid args `choice` for command `set_semantic_search_optin`: unknown variant `maybe`, expected "
      "`accepted` or `declined`");
  EXPECT_EQ(
      CommandArgs("set_todo_status", maybe).required_enum("choice", three).error(),
      "invalid args `choice` for command `set_todo_status`: unknown variant `maybe`, expected one of `open`, "
      "`done`, `dropped`");
  // A number is refused for its type, before any name is compared, so the message lists no
  // variants.
  EXPECT_EQ(CommandArgs("set_todo_status", number).required_enum("choice", three).error(),
            "invalid args `choice` for command `set_todo_status`: invalid type: integer `1`, expected string "
            "or map");
  // The value comes back as the matched name.
  EXPECT_EQ(CommandArgs("set_semantic_search_optin", good).required_enum("choice", two).value(), "declined");
}

TEST(CommandArgs, ListsOfObjectsCheckEveryElement) {
  const auto good =
      json::parse(R"({"docVersions":[{"id":"terms","version":"3"},{"id":"privacy","version":"1"}]})");
  // The second argument is the type name that the error for a bad element shows, as in "expected
  // struct DocVersion" below.
  const auto items =
      CommandArgs("record_contract_acceptance", good).required_object_list("docVersions", "DocVersion");
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2U);
  // Elements keep the order of the input.
  EXPECT_EQ((*items)[1]["id"], "privacy");

  // A single object is not wrapped into a list of one.
  const auto not_list = json::parse(R"({"docVersions":{"id":"terms"}})");
  EXPECT_EQ(
      CommandArgs("record_contract_acceptance", not_list)
          .required_object_list("docVersions", "DocVersion")
          .error(),
      "invalid args `docVersions` for command `record_contract_acceptance`: invalid type: map, expected a "
      "sequence");
  // The first element has no "version", yet the error is about the second. The getter checks that
  // elements are objects and does not report absent fields, so the code that uses the list has to
  // deal with those.
  const auto bad_item = json::parse(R"({"docVersions":[{"id":"terms"},"privacy"]})");
  EXPECT_EQ(CommandArgs("record_contract_acceptance", bad_item)
                .required_object_list("docVersions", "DocVersion")
                .error(),
            "invalid args `docVersions` for command `record_contract_acceptance`: invalid type: string "
            "\"privacy\", "
            "expected struct DocVersion");
}

TEST(CommandArgs, QuotedStringsEscapeLikeTheDecoder) {
  EXPECT_EQ(invalid_type_message(json("a\"b\\c\nd\x01"), "a boolean"),
            "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean");
  // The ".0" is kept so that a whole floating point number does not read like an integer.
  EXPECT_EQ(invalid_type_message(json(2.0), "a boolean"),
            "invalid type: floating point `2.0`, expected a boolean");
  // Large values are written out in full, here a 1 with 21 zeros, and not with an exponent.
  EXPECT_EQ(invalid_type_message(json(1e21), "a boolean"),
            "invalid type: floating point `1000000000000000000000.0`, expected a boolean");
}

}  // namespace
}  // namespace kelvanto::app
