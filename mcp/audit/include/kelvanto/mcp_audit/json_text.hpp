#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvanto::mcp {

using Json = nlohmann::json;  // objects keep their members in byte order of the names

inline constexpr int kMaxJsonDepth = 128;

// Sees every object member name with its nesting depth (1 for the members of the top-level
// object) and the name of the top-level member it lies in; answering false refuses the text as
// holding a duplicate field. Objects keep the last of repeated members otherwise.
using KeyObserver = std::function<bool(int depth, const std::string& top_key, const std::string& key)>;

// Exactly one JSON value, optionally surrounded by JSON white space, nested at most
// `kMaxJsonDepth` levels. The error is a short account of the fault.
std::expected<Json, std::string> parse_json_text(std::string_view text, const KeyObserver& observer = {});

// An observer refusing a member name given twice in the top-level object.
KeyObserver refuse_duplicate_top_keys();

// Compact, members sorted at every level; invalid UTF-8 inside strings becomes U+FFFD.
std::string compact_json(const Json& value);

}  // namespace kelvanto::mcp
