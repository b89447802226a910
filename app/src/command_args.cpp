/*
 * Reads typed values out of a command's arguments and words the errors for missing or wrong ones.
 * The required readers share one path: required finds the key, the reader checks the JSON kind,
 * and invalid wraps the complaint with the key and the command name. The optional readers treat an
 * absent key and a null alike as no value, whereas the typed required readers report a null as a
 * wrong type. The list readers return either all items or the error for the first bad one.
 */
#include "kelvanto/app/command_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::app {
namespace {

// A fraction in plain decimal notation, shortest form that reads back, always with a point.
std::string decimal(double value) {
  // The longest fixed form of a finite double in shortest digits stays under 350 characters,
  // mostly zeros of very small values, so the buffer suffices and result.ec is not looked at.
  char buffer[512];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // to_chars writes 3.0 as "3"; the suffix keeps a float from reading like an integer in the
  // message.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Describes the value found, for use in an error. Scalars show their content, such as "integer
// `5`", while arrays and objects give only their kind, which keeps the message short however large
// they are.
std::string unexpected(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores 5 as unsigned and -5 as signed. Each is read at its own type, so numbers
    // above the signed maximum print correctly.
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", decimal(value.get<double>()));
    case Type::string:
      return "string " + base::debug_quoted(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
    case Type::discarded:
      break;
  }
  return "unit value";
}

}  // namespace

// A true where a number is wanted gives "invalid type: boolean `true`, expected f32".
std::string invalid_type_message(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// The value must be a number; required_f32 checks that first. Integers are converted straight to
// float, because going through double could round twice.
float json_number_to_f32(const nlohmann::json& number) {
  // Must be tested before is_number_integer, which is true for unsigned values as well and would
  // send large ones through a signed read.
  if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
  const double value = number.get<double>();
  // Round to nearest as the hardware would, without the undefined out-of-range conversion:
  // beyond FLT_MAX plus half an ulp the nearest float is an infinity.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  if (std::fabs(value) <= FLT_MAX) return static_cast<float>(value);
  // The comparison is strict because a value exactly halfway rounds to the even neighbour, which
  // here is infinity. So 1e39 becomes infinity, -1e39 negative infinity, and a value just above
  // FLT_MAX becomes FLT_MAX.
  const float limit = std::fabs(value) < kOverflowFrom ? FLT_MAX : INFINITY;
  return std::signbit(value) ? -limit : limit;
}

// For a null under the key gain of a command set_gain the whole text is "invalid args `gain` for
// command `set_gain`: invalid type: null, expected f32".
std::string CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

// The pointer leads into args_ and must not outlive it. Arguments that are not an object count as
// a missing key, but a key holding null is found, and its kind is left to the caller to judge.
std::expected<const nlohmann::json*, std::string> CommandArgs::required(std::string_view key) const {
  if (args_.is_object()) {
    if (const auto it = args_.find(key); it != args_.end()) return &*it;
  }
  return std::unexpected(fmt::format("command {} missing required key {}", command_, key));
}

std::expected<bool, std::string> CommandArgs::required_bool(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean())
    return std::unexpected(invalid(key, invalid_type_message(**value, "a boolean")));
  return (*value)->get<bool>();
}

// Takes integers as well as fractions, so 1 and 1.0 read the same. A number too large for a float
// comes back as infinity, not as an error.
std::expected<float, std::string> CommandArgs::required_f32(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(invalid(key, invalid_type_message(**value, "f32")));
  return json_number_to_f32(**value);
}

std::expected<std::string, std::string> CommandArgs::required_string(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(invalid(key, invalid_type_message(**value, "a string")));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_string(
    std::string_view key) const {
  // Arguments that are not an object hold no keys, so the value is simply absent.
  if (!args_.is_object()) return std::nullopt;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid(key, invalid_type_message(*it, "a string")));
  return it->get<std::string>();
}

std::expected<std::string, std::string> CommandArgs::required_enum(
    std::string_view key, std::span<const std::string_view> variants) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) {
    return std::unexpected(invalid(key, invalid_type_message(**value, "string or map")));
  }
  const auto& text = (*value)->get_ref<const std::string&>();
  // The match is exact, including case. The text is copied into the result, since the reference
  // points into the arguments.
  if (std::ranges::find(variants, std::string_view(text)) != variants.end()) return text;
  std::string expected;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The wording follows the count: one variant gives "expected `a`", two give "expected `a` or
    // `b`", three give "expected one of `a`, `b`, `c`".
    if (i > 0) expected += variants.size() == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", variants[i]);
  }
  const auto message = variants.empty() ? fmt::format("unknown variant `{}`, there are no variants", text)
                                        : fmt::format("unknown variant `{}`, expected {}{}", text,
                                                      variants.size() > 2 ? "one of " : "", expected);
  return std::unexpected(invalid(key, message));
}

// Checks only that each item is an object; the fields inside are left for the caller to decode.
// type_name appears in the error text alone. An empty array gives an empty list.
std::expected<std::vector<nlohmann::json>, std::string> CommandArgs::required_object_list(
    std::string_view key, std::string_view type_name) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array())
    return std::unexpected(invalid(key, invalid_type_message(**value, "a sequence")));
  std::vector<nlohmann::json> items;
  items.reserve((*value)->size());
  for (const auto& item : **value) {
    if (!item.is_object()) {
      return std::unexpected(invalid(key, invalid_type_message(item, fmt::format("struct {}", type_name))));
    }
    items.push_back(item);
  }
  return items;
}

namespace {

std::expected<std::uint64_t, std::string> unsigned_of(const nlohmann::json& value) {
  // Goes first because is_number_integer also holds for unsigned values. What reaches the next
  // test is stored as signed, so -1 is an invalid value, while 1.0 falls through and is an invalid
  // type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer())
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected u64", value.get<std::int64_t>()));
  return std::unexpected(invalid_type_message(value, "u64"));
}

}  // namespace

std::expected<std::uint64_t, std::string> CommandArgs::required_u64(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  auto number = unsigned_of(**value);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::optional_u64(
    std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  auto number = unsigned_of(*it);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::vector<std::string>, std::string> CommandArgs::required_string_list(
    std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array())
    return std::unexpected(invalid(key, invalid_type_message(**value, "a sequence")));
  std::vector<std::string> items;
  items.reserve((*value)->size());
  for (const auto& item : **value) {
    // One item that is not text fails the whole list. The message describes that item but not its
    // position.
    if (!item.is_string()) return std::unexpected(invalid(key, invalid_type_message(item, "a string")));
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Accepts a value of any kind, null included, and returns a copy; only an absent key is an error.
std::expected<nlohmann::json, std::string> CommandArgs::required_value(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  return **value;
}

}  // namespace kelvanto::app
