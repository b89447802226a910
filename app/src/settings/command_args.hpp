#pragma once

// Reading command arguments by key from the call's JSON object, with the command bridge's
// error texts: "command {} missing required key {}" and "invalid args `{}` for command `{}`: {}".
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/settings/settings.hpp"

namespace kelvanto::app::settings::args {

using Json = nlohmann::json;

std::expected<bool, std::string> required_bool(std::string_view command, const Json& args,
                                               std::string_view key);
// Any JSON number, converted to a 32-bit float (too large a magnitude gives an infinity).
std::expected<float, std::string> required_f32(std::string_view command, const Json& args,
                                               std::string_view key);
// A missing key and null both mean none.
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view command,
                                                                     const Json& args, std::string_view key);
// The index of the matching name.
std::expected<std::size_t, std::string> required_variant(std::string_view command, const Json& args,
                                                         std::string_view key,
                                                         std::span<const std::string_view> variants);
// A list of objects with `id` and `version`.
std::expected<std::vector<AcceptedDoc>, std::string> required_docs(std::string_view command, const Json& args,
                                                                   std::string_view key);

}  // namespace kelvanto::app::settings::args
