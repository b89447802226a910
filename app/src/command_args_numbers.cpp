/*
 * Adds the signed and 32-bit integer readers, an integer list and an optional boolean to
 * CommandArgs. Two helpers bring a JSON number to the wanted width and refuse what does not fit
 * instead of letting it wrap; the members find the key, call a helper and add the key and command
 * to its error. Floats are refused even when whole, so 2.0 is not taken as 2.
 */
#include <fmt/format.h>

#include <limits>

#include "kelvanto/app/command_args.hpp"

namespace kelvanto::app {
namespace {

std::expected<std::int64_t, std::string> signed_of(const nlohmann::json& value) {
  // Checked before is_number_integer, which is also true for unsigned values: a signed read would
  // turn a number above the i64 maximum negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The largest number let through is 9223372036854775807; one more is reported as an invalid
    // value.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", number));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(invalid_type_message(value, "i64"));
}

std::expected<std::uint32_t, std::string> u32_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 4294967295 passes and 4294967296 is refused. Without the test the cast below would turn the
    // latter into 0.
    if (number > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", number));
    return static_cast<std::uint32_t>(number);
  }
  // Only integers stored as signed get here, which from parsed text means those with a minus sign.
  // They are called an invalid value, not an invalid type, as the kind is right and only the range
  // is wrong.
  if (value.is_number_integer())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
  return std::unexpected(invalid_type_message(value, "u32"));
}

}  // namespace

std::expected<std::int64_t, std::string> CommandArgs::required_i64(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  auto number = signed_of(**value);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::optional<std::int64_t>, std::string> CommandArgs::optional_i64(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  // An absent key and a null both mean no value, but a present value of the wrong kind or range is
  // still an error.
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  auto number = signed_of(*it);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::uint32_t, std::string> CommandArgs::required_u32(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  auto number = u32_of(**value);
  if (!number) return std::unexpected(invalid(key, number.error()));
  return *number;
}

std::expected<std::vector<std::int64_t>, std::string> CommandArgs::required_i64_list(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(invalid(key, invalid_type_message(**value, "a sequence")));
  std::vector<std::int64_t> items;
  items.reserve((*value)->size());
  for (const auto& item : **value) {
    // Each item passes the same range check as a single number, and the first bad one ends the
    // read without a partial list.
    auto number = signed_of(item);
    if (!number) return std::unexpected(invalid(key, number.error()));
    items.push_back(*number);
  }
  return items;
}

std::expected<std::optional<bool>, std::string> CommandArgs::optional_bool(std::string_view key) const {
  if (!args_.is_object()) return std::nullopt;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::nullopt;
  // No conversion is made: 0, 1 and "true" are errors here.
  if (!it->is_boolean()) return std::unexpected(invalid(key, invalid_type_message(*it, "a boolean")));
  return it->get<bool>();
}

}  // namespace kelvanto::app
