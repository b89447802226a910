#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Splitting a model output into its prose and the tool calls it asks for.
namespace kelvanto::retrieval {

struct ToolCall {
  std::string name;
  nlohmann::json arguments;  // null when the model gave none
};

struct ParsedReply {
  std::string text;  // the prose, thinking and tool-call blocks removed, trimmed
  std::vector<ToolCall> tool_calls;
};

// "<think>" … "</think>" stretches go (ASCII case ignored; an unclosed one hides the rest), then
// every "<tool_call>" … "</tool_call>" block is read as one call; a block that does not read is
// dropped without trace, an unclosed one stays in the prose.
ParsedReply parse_tool_calls(std::string_view output);

}  // namespace kelvanto::retrieval
