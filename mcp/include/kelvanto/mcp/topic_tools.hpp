#pragma once

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

// The distinct trimmed, lower-cased tags of every indexed note in byte order, optionally only
// those that begin with a prefix.
ToolOutput list_topics(vault::Vault& vault, const Json& arguments);

}  // namespace kelvanto::mcp
