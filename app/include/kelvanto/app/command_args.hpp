#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::app {

// What a command answers: its JSON value, or the message the user interface shows.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;

// Reads a command's arguments from the call's JSON object by their camelCase keys. A missing or
// ill-typed argument gives the bridge's own message, so the command body never runs on bad input:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"
class CommandArgs {
 public:
  // `args` must outlive this reader.
  CommandArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::expected<bool, std::string> required_bool(std::string_view key) const;
  // Any JSON number, converted to the nearest 32-bit float; too large a magnitude gives an infinity.
  std::expected<float, std::string> required_f32(std::string_view key) const;
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  // A missing key and null both mean none.
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  // One of `variants`, by its exact text.
  std::expected<std::string, std::string> required_enum(std::string_view key,
                                                        std::span<const std::string_view> variants) const;
  // A list whose every element is a JSON object; `type_name` names the element in messages.
  std::expected<std::vector<nlohmann::json>, std::string> required_object_list(
      std::string_view key, std::string_view type_name) const;
  // A non-negative integer written without a fraction ("10.0" is refused too).
  std::expected<std::uint64_t, std::string> required_u64(std::string_view key) const;
  // The same, where a missing key and null both mean none.
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
  // A list whose every element is a string.
  std::expected<std::vector<std::string>, std::string> required_string_list(std::string_view key) const;
  // Any JSON value, present under the key (null included).
  std::expected<nlohmann::json, std::string> required_value(std::string_view key) const;
  // Signed and 32-bit integers, lists of them and optional flags (command_args_numbers.cpp); a
  // fraction or a value out of range is refused. Missing and null mean none for the optional ones.
  std::expected<std::int64_t, std::string> required_i64(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view key) const;
  std::expected<std::uint32_t, std::string> required_u32(std::string_view key) const;
  std::expected<std::vector<std::int64_t>, std::string> required_i64_list(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;

 private:
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view message) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

// The decoder's message for a value of the wrong type: "invalid type: {}, expected {}".
std::string invalid_type_message(const nlohmann::json& value, std::string_view expected);

// The nearest 32-bit float to a JSON number (integer or fraction).
float json_number_to_f32(const nlohmann::json& number);

}  // namespace kelvanto::app
