/*
 * Parses JSON under a nesting limit with an optional check of every object key, and writes values
 * back on one line. Both checks run in the parser's callback and stop it by throwing, which
 * parse_json_text turns into a reason string.
 */
#include "kelvanto/mcp_audit/json_text.hpp"

#include <memory>
#include <set>

namespace kelvanto::mcp {
namespace {

// Thrown because a callback that returns false only drops the value and lets parsing go on.
struct ParseRefusal {
  std::string reason;
};

std::string describe(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // Drop the library's "[json.exception.parse_error.N] " tag; the rest reads on its own.
  if (auto end = text.find("] "); !text.empty() && text.front() == '[' && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<Json, std::string> parse_json_text(std::string_view text, const KeyObserver& observer) {
  std::string top_key;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      // Depth counts the enclosing containers, so the outermost one arrives with 0 and is level 1.
      if (depth + 1 > kMaxJsonDepth) {
        throw ParseRefusal{"nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
      }
    } else if (event == Json::parse_event_t::key && observer) {
      const auto& key = parsed.get_ref<const std::string&>();
      // For {"a":{"b":1}} the observer gets (1, "a", "a"), then (2, "a", "b").
      if (depth == 1) top_key = key;
      if (!observer(depth, top_key, key)) throw ParseRefusal{"duplicate field `" + key + "`"};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& error) {
    // Syntax errors, and numbers too large for a double ("number overflow").
    return std::unexpected(describe(error));
  } catch (const ParseRefusal& refusal) {
    return std::unexpected(refusal.reason);
  }
}

KeyObserver refuse_duplicate_top_keys() {
  // Copies of the observer share this set, so one observer serves a single parse.
  auto seen = std::make_shared<std::set<std::string>>();
  return [seen](int depth, const std::string&, const std::string& key) {
    return depth != 1 || seen->insert(key).second;
  };
}

std::string compact_json(const Json& value) {
  // Invalid UTF-8 becomes the replacement character instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kelvanto::mcp
