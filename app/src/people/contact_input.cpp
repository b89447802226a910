/*
 * Turns the JSON argument of a contact save into a ContactInput, or into a message that says why
 * it was refused. One table of field names serves both accepted shapes: an array is read by
 * position, an object by looking up each name, and both hand the value to set_field, which picks
 * the decoder for that index. Decoding stops at the first bad value, and no partly filled input is
 * returned.
 */
#include "contact_input.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "kelvanto/app/command_args.hpp"

namespace kelvanto::app::people {
namespace {

using Json = nlohmann::json;
using Failure = std::unexpected<std::string>;

// A field's place here is both its array position and its case number in set_field, so the two
// must change together; name has to stay at 1, which the object branch tests.
constexpr std::array<std::string_view, 9> kFields{"slug",  "name",    "company",  "email", "role",
                                                  "phone", "aliases", "voice_id", "notes"};

std::expected<std::optional<std::string>, std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return Failure(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::string, std::string> text(const Json& value) {
  if (!value.is_string()) return Failure(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> text_list(const Json& value) {
  if (!value.is_array()) return Failure(invalid_type_message(value, "a sequence"));
  std::vector<std::string> items;
  for (const auto& item : value) {
    auto one = text(item);
    if (!one) return Failure(one.error());
    items.push_back(std::move(*one));
  }
  return items;
}

std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // The JSON library's is_number_integer is true for unsigned numbers too, so this branch comes
  // first: 9223372036854775808 is refused here instead of wrapping to a negative value.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Failure(fmt::format("invalid value: integer `{}`, expected i64", number));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return Failure(invalid_type_message(value, "i64"));
}

// Sets field `index` of `input` from `value`.
std::expected<void, std::string> set_field(ContactInput& input, std::size_t index, const Json& value) {
  auto assign = [](auto& target, auto decoded) -> std::expected<void, std::string> {
    if (!decoded) return Failure(decoded.error());
    target = std::move(*decoded);
    return {};
  };
  switch (index) {
    case 0:
      return assign(input.slug, optional_text(value));
    case 1:
      return assign(input.name, text(value));
    case 2:
      return assign(input.company, optional_text(value));
    case 3:
      return assign(input.email, optional_text(value));
    case 4:
      return assign(input.role, optional_text(value));
    case 5:
      return assign(input.phone, optional_text(value));
    case 6:
      return assign(input.aliases, text_list(value));
    case 7:
      return assign(input.voice_id, optional_i64(value));
    default:
      return assign(input.notes, text(value));
  }
}

}  // namespace

std::expected<ContactInput, std::string> decode_contact_input(const Json& value) {
  ContactInput input;
  if (value.is_array()) {
    // Two is the least that reaches name. [null, "Ann"] passes, and the seven fields after it keep
    // their defaults.
    if (value.size() < 2)
      return Failure(fmt::format("invalid length {}, expected struct ContactInput with 9 elements", value.size()));
    if (value.size() > kFields.size())
      return Failure(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto set = set_field(input, i, value[i]); !set) return Failure(set.error());
    }
    return input;
  }
  if (!value.is_object()) return Failure(invalid_type_message(value, "struct ContactInput"));
  bool has_name = false;
  // Walking the table rather than the object means unknown keys are ignored, and of several bad
  // values the one earliest in the table is reported.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto it = value.find(kFields[i]);
    if (it == value.end()) continue;
    if (i == 1) has_name = true;
    if (auto set = set_field(input, i, *it); !set) return Failure(set.error());
  }
  if (!has_name) return Failure("missing field `name`");
  return input;
}

}  // namespace kelvanto::app::people
