/*
 * Turns the JSON arguments of the two contact commands into typed values or an error text. Both
 * decoders check the shape of the value first, then take the fields in a fixed order and stop at
 * the first problem, so one message comes back even when several fields are wrong. Object keys
 * that are not asked for are ignored.
 */
#include "contact_update_args.hpp"

#include <fmt/format.h>

#include "kelvanto/app/command_args.hpp"

namespace kelvanto::app::chat {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> text_of(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

// Tells an absent key from a wrong value: {} gives "missing field `slug`", while {"slug": null}
// gives "invalid type: null, expected a string".
std::expected<std::string, std::string> text_member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return text_of(*found);
}

}  // namespace

std::expected<retrieval::ContactUpdate, std::string> decode_contact_update(const json& value) {
  if (value.is_array()) {
    // The size check is what makes the indexes 0 to 2 below valid, as the const operator[] does
    // not check bounds.
    if (value.size() != 3) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct ContactUpdate with 3 elements", value.size()));
    }
    auto slug = text_of(value[0]);
    if (!slug) return std::unexpected(slug.error());
    auto field = text_of(value[1]);
    if (!field) return std::unexpected(field.error());
    auto new_value = text_of(value[2]);
    if (!new_value) return std::unexpected(new_value.error());
    return retrieval::ContactUpdate{std::move(*slug), std::move(*field), std::move(*new_value)};
  }
  if (!value.is_object()) return std::unexpected(invalid_type_message(value, "struct ContactUpdate"));
  auto slug = text_member(value, "slug");
  if (!slug) return std::unexpected(slug.error());
  auto field = text_member(value, "field");
  if (!field) return std::unexpected(field.error());
  auto new_value = text_member(value, "new_value");
  if (!new_value) return std::unexpected(new_value.error());
  return retrieval::ContactUpdate{std::move(*slug), std::move(*field), std::move(*new_value)};
}

std::expected<retrieval::ContactUndo, std::string> decode_contact_undo(const json& value) {
  // Unlike the update, an undo has no array form: a list fails here as a "sequence".
  if (!value.is_object()) return std::unexpected(invalid_type_message(value, "struct ContactUndo"));
  auto slug = text_member(value, "slug");
  if (!slug) return std::unexpected(slug.error());
  auto field = text_member(value, "field");
  if (!field) return std::unexpected(field.error());
  retrieval::ContactUndo undo{std::move(*slug), std::move(*field), std::nullopt};
  // An absent key and a null both leave previous_value unset. An empty string is kept as a value,
  // so the two stay distinct.
  if (const auto found = value.find("previous_value"); found != value.end() && !found->is_null()) {
    auto previous = text_of(*found);
    if (!previous) return std::unexpected(previous.error());
    undo.previous_value = std::move(*previous);
  }
  return undo;
}

}  // namespace kelvanto::app::chat
