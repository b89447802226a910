#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp_audit/json_text.hpp"

// Reading tool arguments the way the action-item, people and proposal tools share.
namespace kelvanto::mcp {

inline constexpr std::string_view kPersonIdPrefix = "kelvanto:person/";

// Absent when the arguments are not an object or lack the key; the string when it is one;
// `"<key>" must be a string` for any other value, null included.
std::expected<std::optional<std::string>, std::string> optional_string_arg(const Json& arguments,
                                                                           std::string_view key);

// The string under `key`, or nothing when the arguments are not an object or it is absent or
// not a string.
std::optional<std::string> string_arg(const Json& arguments, std::string_view key);

// An agent's contact slug, trimmed, with the "kelvanto:person/" prefix (exact case) removed once.
std::string bare_person_slug(std::string_view text);

std::string in_quotes(std::string_view text);

}  // namespace kelvanto::mcp
