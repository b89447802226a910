/*
 * Reads string arguments out of a tool call's JSON and formats text for lookups and messages.
 */
#include "kelvanto/mcp/tool_arguments.hpp"

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::mcp {

// Absent gives nothing, but a present value of another type, null included, is an error: {"query":
// null} gives "query" must be a string.
std::expected<std::optional<std::string>, std::string> optional_string_arg(const Json& arguments,
                                                                           std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end()) return std::nullopt;
  if (!found->is_string()) return std::unexpected(in_quotes(key) + " must be a string");
  return found->get<std::string>();
}

// Treats a wrong type like a missing key.
std::optional<std::string> string_arg(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Trims first, so that leading spaces cannot hide the prefix.
std::string bare_person_slug(std::string_view text) {
  text = base::unicode::trim(text);
  if (text.starts_with(kPersonIdPrefix)) text.remove_prefix(kPersonIdPrefix.size());
  return std::string(text);
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace kelvanto::mcp
