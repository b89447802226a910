/*
 * Splits raw model output into the prose to show and the tool calls to run. Thinking passages are
 * cut out first, so a call written inside one is never run. The rest is scanned for tagged call
 * bodies, each parsed as JSON and accepted either as an object with a name and arguments or as a
 * short array. Readable calls are collected in order, and the text around them is joined into the
 * prose.
 */
#include "kelvanto/retrieval/tool_calls.hpp"

#include <optional>

#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::retrieval {
namespace {

using base::json::Kind;
using base::json::Value;

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";

// Changes single bytes only, so offsets found in the lowered copy are valid in the original text,
// as `without_thinking` needs.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Finds the tags in any letter case, but copies the kept text from the original. The pieces are
// joined with nothing between them, so the text before and after a passage becomes adjacent.
std::string without_thinking(std::string_view output) {
  const std::string lower = ascii_lower(output);
  std::string kept;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = lower.find(kThinkOpen, pos);
    if (open == std::string::npos) break;
    kept.append(output.substr(pos, open - pos));
    const std::size_t close = lower.find(kThinkClose, open + kThinkOpen.size());
    // A passage that is never closed runs to the end, so all text after its opening tag is
    // dropped.
    if (close == std::string::npos) return kept;
    pos = close + kThinkClose.size();
  }
  kept.append(output.substr(pos));
  return kept;
}

// Recursive copy into the library type that the tools take; signed, unsigned and floating numbers
// keep their kind.
nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return value.as_bool();
    case Kind::u64:
      return value.as_u64();
    case Kind::i64:
      return value.as_i64();
    case Kind::f32:
      return value.as_f32();
    case Kind::f64:
      return value.as_f64();
    case Kind::string:
      return value.as_string();
    case Kind::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Value& item : value.as_array()) array.push_back(to_nlohmann(item));
      return array;
    }
    case Kind::object: {
      nlohmann::json object = nlohmann::json::object();
      // A repeated key inside the arguments keeps its first value.
      for (const auto& member : value.as_object()) object.emplace(member.key, to_nlohmann(member.value));
      return object;
    }
  }
  return nullptr;
}

// Walks the members instead of looking them up, so that a repeated "name" or "arguments" is
// noticed and rejects the call. Other keys are ignored.
std::optional<ToolCall> call_from_object(const Value& body) {
  const Value* name = nullptr;
  const Value* arguments = nullptr;
  for (const auto& member : body.as_object()) {
    if (member.key == "name") {
      if (name != nullptr || !member.value.is_string()) return std::nullopt;
      name = &member.value;
    } else if (member.key == "arguments") {
      if (arguments != nullptr) return std::nullopt;
      arguments = &member.value;
    }
  }
  if (name == nullptr) return std::nullopt;
  // Missing arguments become JSON null, in which the tools' argument lookup finds no members.
  return ToolCall{name->as_string(), arguments != nullptr ? to_nlohmann(*arguments) : nlohmann::json()};
}

// The short form: ["find_person", {"name": "Ann"}], or the name alone. More than two items, or a
// first item that is not a string, is no call.
std::optional<ToolCall> call_from_array(const Value& body) {
  const auto& items = body.as_array();
  if (items.empty() || items.size() > 2 || !items[0].is_string()) return std::nullopt;
  return ToolCall{items[0].as_string(), items.size() == 2 ? to_nlohmann(items[1]) : nlohmann::json()};
}

std::optional<ToolCall> read_call(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return std::nullopt;
  if (value->is_object()) return call_from_object(*value);
  if (value->is_array()) return call_from_array(*value);
  return std::nullopt;
}

}  // namespace

// For "Hi", a complete call and then "bye", the text is "Hibye" with one entry in `tool_calls`.
// Unlike the thinking tags, call tags must match in letter case.
ParsedReply parse_tool_calls(std::string_view output) {
  const std::string visible = without_thinking(output);
  const std::string_view text = visible;
  ParsedReply reply;
  std::string prose;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kCallOpen, pos);
    if (open == std::string_view::npos) break;
    prose.append(text.substr(pos, open - pos));
    const std::size_t body_start = open + kCallOpen.size();
    const std::size_t close = text.find(kCallClose, body_start);
    if (close == std::string_view::npos) {
      // An opening tag without its closing one is no call: stepping back to it keeps the tag and
      // all that follows in the prose.
      pos = open;
      break;
    }
    // A closed body that cannot be read is dropped without a trace, from the calls and from the
    // prose alike.
    if (auto call = read_call(base::unicode::trim(text.substr(body_start, close - body_start)))) {
      reply.tool_calls.push_back(std::move(*call));
    }
    pos = close + kCallClose.size();
  }
  prose.append(text.substr(pos));
  reply.text = std::string(base::unicode::trim(prose));
  return reply;
}

}  // namespace kelvanto::retrieval
