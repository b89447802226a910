/*
 * Checks the helpers that turn parsed YAML into typed values, along with the exact wording of
 * their errors. parse builds a node tree, decode_struct hands the value of each known key to that
 * field's callback, and the Path passed along supplies the prefix of an error message. Errors
 * travel up as std::expected values, and the first one ends the decoding. Repeated keys are looked
 * for in a separate pass over the tree.
 */
#include "kelvanto/base/yaml_decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace kelvanto::base::yaml {
namespace {

// The target of the sample decoder. Only name is required; inner_name comes from the nested
// mapping under inner.
struct Thing {
  std::string name;
  std::optional<std::uint32_t> count;
  std::vector<std::string> labels;
  std::string inner_name;
};

// A two-level struct read with the helpers, as a header reader would.
std::expected<Thing, Error> decode_thing(std::string_view source) {
  auto root = parse(source);
  if (!root) return std::unexpected(root.error());
  Thing thing;
  // Serves as the callback of the inner field below, with a field table of its own. It passes on
  // the path it was given, so errors from the nested level keep their "inner" prefix.
  auto inner = [&](const Node& node, const Path& path) -> std::expected<void, Error> {
    // A field is a key, a flag saying whether it is required, and a callback that stores the value
    // in thing through the captured reference.
    const std::array fields = {
        Field{"name", true, [&](const Node& n, const Path& p) -> std::expected<void, Error> {
                auto text = decode_string(n, p);
                if (!text) return std::unexpected(text.error());
                thing.inner_name = *text;
                return {};
              }}};
    return decode_struct(node, "Inner", path, fields);
  };
  const std::array fields = {
      Field{"name", true,
            [&](const Node& n, const Path& p) -> std::expected<void, Error> {
              auto text = decode_string(n, p);
              if (!text) return std::unexpected(text.error());
              thing.name = *text;
              return {};
            }},
      Field{"count", false,
            [&](const Node& n, const Path& p) -> std::expected<void, Error> {
              auto value = decode_u32(n, p);
              if (!value) return std::unexpected(value.error());
              thing.count = *value;
              return {};
            }},
      Field{"labels", false,
            [&](const Node& n, const Path& p) -> std::expected<void, Error> {
              auto list = decode_string_list(n, p);
              if (!list) return std::unexpected(list.error());
              thing.labels = *list;
              return {};
            }},
      Field{"inner", false, inner},
  };
  // The empty path stands for the root, so errors there carry no prefix. On failure the partly
  // filled thing is dropped and just the error is returned.
  if (auto ok = decode_struct(*root, "Thing", Path(), fields); !ok) return std::unexpected(ok.error());
  return thing;
}

std::string failure(std::string_view source) {
  auto thing = decode_thing(source);
  EXPECT_FALSE(thing.has_value()) << source;
  // The empty string covers a decoding that succeeded against expectation, where there is no error
  // to read; the check above has already recorded the failure.
  return thing ? "" : thing.error().message;
}

TEST(YamlDecode, ReadsStructsAndSkipsUnknownKeys) {
  // The unknown keys extra and x are skipped at both levels, and a null count leaves the optional
  // without a value.
  auto thing =
      decode_thing("extra: [1, 2]\nname: n\ncount: ~\nlabels:\n- a\n- 'b'\ninner:\n  name: i\n  x: 1\n");
  ASSERT_TRUE(thing.has_value()) << thing.error().message;
  EXPECT_EQ(thing->name, "n");
  EXPECT_EQ(thing->count, std::nullopt);
  EXPECT_EQ(thing->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(thing->inner_name, "i");
  // A key with nothing after it has a null value, which an optional list field accepts.
  EXPECT_TRUE(decode_thing("name: n\nlabels:\n").has_value());
}

TEST(YamlDecode, ReportsFailuresInSerdeWording) {
  const std::pair<std::string, std::string> cases[] = {
      {"count: 1\n", "missing field `name`"},
      {"name: a\nname: b\n", "duplicate field `name`"},
      {"\nname: a\ncount: 1\ncount: 2\n", "duplicate field `count` at line 2 column 1"},
      {"name: 2024\n", "name: invalid type: integer `2024`, expected a string at line 1 column 7"},
      {"name: true\n", "name: invalid type: boolean `true`, expected a string at line 1 column 7"},
      {"name: ~\n", "name: invalid type: unit value, expected a string at line 1 column 7"},
      {"name: 1.0\n", "name: invalid type: floating point `1.0`, expected a string at line 1 column 7"},
      {"name: [x]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: n\ncount: -1\n", "count: invalid value: integer `-1`, expected u32 at line 2 column 8"},
      {"name: n\ncount: 5000000000\n",
       "count: invalid value: integer `5000000000`, expected u32 at line 2 column 8"},
      {"name: n\ncount: '5'\n", "count: invalid type: string \"5\", expected u32 at line 2 column 8"},
      {"name: n\nlabels: a\n", "labels: invalid type: string \"a\", expected a sequence at line 2 column 9"},
      {"name: n\nlabels:\n- ok\n- 7\n",
       "labels[1]: invalid type: integer `7`, expected a string at line 4 column 3"},
      {"name: n\ninner:\n  x: 1\n", "inner: missing field `name` at line 3 column 3"},
      {"name: n\ninner: \"q\\\"\"\n",
       "inner: invalid type: string \"q\\\"\", expected struct Inner at line 2 column 8"},
      {"- a\n", "invalid type: sequence, expected struct Thing"},
      {"plain\n", "invalid type: string \"plain\", expected struct Thing"},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(failure(source), expected) << source;
}

TEST(YamlDecode, ReadsNumbersAndFlagsInRange) {
  // The parse result is used unchecked, so each source passed here must be valid YAML.
  auto value = [](std::string_view source) { return *parse(source); };
  EXPECT_EQ(decode_bool(value("True"), Path()), true);
  EXPECT_EQ(decode_i64(value("-9223372036854775808"), Path()), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode_u64(value("0xFFFFFFFFFFFFFFFF"), Path()), std::numeric_limits<std::uint64_t>::max());
  // An integer is accepted where a floating-point number is wanted.
  EXPECT_EQ(decode_f64(value("3"), Path()), 3.0);
  EXPECT_EQ(decode_f64(value("-.inf"), Path()), -std::numeric_limits<double>::infinity());
  // This is one more than the largest signed 64-bit value, so it is still read as an integer but
  // refused as i64.
  EXPECT_EQ(decode_i64(value("9223372036854775808"), Path()).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  // Quotes make the scalar a string, and it is not converted to a boolean.
  EXPECT_EQ(decode_bool(value("'true'"), Path().key("on")).error().message,
            "on: invalid type: string \"true\", expected a boolean");
  // An index directly under the root is written ".[2]", whereas below a key it follows the name,
  // as in labels[1].
  EXPECT_EQ(decode_f64(value("[]"), Path().index(2)).error().message,
            ".[2]: invalid type: sequence, expected f64");
}

TEST(YamlDecode, FindsRepeatedKeysAtAnyDepth) {
  // Keys are compared by resolved value, not spelling: 'a' and !!str a equal a, and 0x1 equals 1.
  // The wording depends on the kind of key, and a sequence used as a key gets a general message.
  const std::pair<std::string, std::string> cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\""},
      {"a: 1\n'a': 2\n", "duplicate entry with key \"a\""},
      {"!!str a: 1\na: 2\n", "duplicate entry with key \"a\""},
      {"1: x\n0x1: y\n", "duplicate entry with key 1"},
      {"~: x\nnull: y\n", "duplicate entry with null key"},
      {"true: x\nTrue: y\n", "duplicate entry with key `true`"},
      {"[1]: x\n[1]: y\n", "duplicate entry in YAML map"},
      {"top:\n  list:\n  - k: 1\n    k: 2\n",
       "top.list[0]: duplicate entry with key \"k\" at line 3 column 5"},
  };
  for (const auto& [source, expected] : cases) {
    auto root = parse(source);
    // Parsing accepts repeated keys, so finding them is left to check_unique_keys.
    ASSERT_TRUE(root.has_value()) << source;
    auto checked = check_unique_keys(*root, Path());
    ASSERT_FALSE(checked.has_value()) << source;
    EXPECT_EQ(checked.error().message, expected);
    EXPECT_EQ(checked.error().kind, ErrorKind::duplicate_entry);
  }
  // The integer 1, the string '1' and the float 1.0 are three different keys, and the two a keys
  // belong to separate mappings.
  auto distinct = parse("1: a\n'1': b\n1.0: c\nx: {a: 1}\ny: {a: 2}\n");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_TRUE(check_unique_keys(*distinct, Path()).has_value());
}

}  // namespace
}  // namespace kelvanto::base::yaml
