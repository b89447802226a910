#pragma once

#include <vector>

#include "kelvanto/mcp/tool_registry.hpp"

namespace kelvanto::mcp {

// The tools an agent is offered, in the order tools/list shows them. The texts and schemas are
// what the agent's model reads, so they stay exactly as written.

// The 14 read tools, `get_kelvanto_capabilities` among them.
const std::vector<ToolDefinition>& read_tools();
// The 3 "propose_" tools.
const std::vector<ToolDefinition>& write_tools();

// {"additionalProperties": false, "properties": {}, "type": "object"}
Json empty_input_schema();

}  // namespace kelvanto::mcp
