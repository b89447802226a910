/*
 * Turns one argument of a command's JSON object into a typed value or a finished error text. The
 * readers all look the key up first, then check the JSON type, and convert only after that, so a
 * conversion does not meet a type it cannot take. A failed check goes through invalid_type, which
 * describes the value found, and then invalid, which adds the command and the key. Nothing is kept
 * between calls.
 */
#include "command_args.hpp"

#include <fmt/format.h>

namespace kelvanto::app::settings::args {

namespace {

// What a value is, as a serde-style message names it.
std::string describe(const Json& value) {
  // The JSON library keeps separate types for unsigned and signed integers: a parsed 5 is
  // number_unsigned and -5 is number_integer. Both need a case here to be reported as an integer.
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      // Going through a Json value keeps the fraction visible: 2.0 is shown as `2.0`, where plain
      // number formatting could give 2 and look like an integer.
      return fmt::format("floating point `{}`", Json(value.get<double>()).dump());
    case Json::value_t::string:
      // dump adds the quotes and escapes, so the text stays readable when it holds quotes or line
      // breaks.
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    default:
      // Objects end up here, since the other plain JSON types have a case of their own.
      return "map";
  }
}

std::string missing(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// The pointer leads into args and is valid only while args lives unchanged. Arguments that are not
// an object count as having no keys, so a required key is then reported as missing.
const Json* lookup(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The error is only the inner part of the message; the caller wraps it with invalid to name the
// command and key. An object is expected, because find on any other JSON type reports the field as
// missing.
std::expected<std::string, std::string> text_field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::expected<bool, std::string> required_bool(std::string_view command, const Json& args,
                                               std::string_view key) {
  const Json* value = lookup(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  // Nothing is coerced: 0, 1 and "true" are all refused.
  if (!value->is_boolean()) return std::unexpected(invalid(command, key, invalid_type(*value, "a boolean")));
  return value->get<bool>();
}

std::expected<float, std::string> required_f32(std::string_view command, const Json& args,
                                               std::string_view key) {
  const Json* value = lookup(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  // Each stored type is read as itself before it is narrowed. A float holds 24 significant bits,
  // so larger integers may be rounded: 16777217 becomes 16777216.
  switch (value->type()) {
    case Json::value_t::number_unsigned:
      return static_cast<float>(value->get<std::uint64_t>());
    case Json::value_t::number_integer:
      return static_cast<float>(value->get<std::int64_t>());
    case Json::value_t::number_float:
      return static_cast<float>(value->get<double>());
    default:
      return std::unexpected(invalid(command, key, invalid_type(*value, "f32")));
  }
}

std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                     const Json& args, std::string_view key) {
  const Json* value = lookup(args, key);
  // Null has to be dealt with before the string check, which would otherwise refuse it. An empty
  // string is still returned as a value.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(invalid(command, key, invalid_type(*value, "a string")));
  return value->get<std::string>();
}

std::expected<std::size_t, std::string> required_variant(std::string_view command, const Json& args,
                                                         std::string_view key,
                                                         std::span<const std::string_view> variants) {
  const Json* value = lookup(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_string()) return std::unexpected(invalid(command, key, invalid_type(*value, "a string")));
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // The match is exact, including case. The index refers to the caller's list, so reordering
    // that list changes what a result means.
    if (text == variants[i]) return i;
  }
  // The wording follows the number of names: one gives `a`, two give `a` or `b`, and three give
  // one of `a`, `b`, `c`.
  std::string expected = variants.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) expected += variants.size() == 2 ? " or " : ", ";
    expected += fmt::format("`{}`", variants[i]);
  }
  return std::unexpected(
      invalid(command, key, fmt::format("unknown variant `{}`, expected {}", text, expected)));
}

std::expected<std::vector<AcceptedDoc>, std::string> required_docs(std::string_view command, const Json& args,
                                                                   std::string_view key) {
  const Json* value = lookup(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_array()) return std::unexpected(invalid(command, key, invalid_type(*value, "a sequence")));
  std::vector<AcceptedDoc> docs;
  // The first bad item ends the whole read, so no partial list is returned. Fields other than the
  // two read here are ignored, and an empty array gives an empty list.
  for (const Json& item : *value) {
    if (!item.is_object())
      return std::unexpected(invalid(command, key, invalid_type(item, "struct AcceptedDoc")));
    auto id = text_field(item, "id");
    if (!id) return std::unexpected(invalid(command, key, id.error()));
    auto version = text_field(item, "version");
    if (!version) return std::unexpected(invalid(command, key, version.error()));
    docs.push_back({std::move(*id), std::move(*version)});
  }
  return docs;
}

}  // namespace kelvanto::app::settings::args
