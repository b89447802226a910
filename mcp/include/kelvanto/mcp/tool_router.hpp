#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

// How the catalogue's tools are run. The router has made its access checks before a handler is
// called; a handler only reads its arguments (any JSON value, not only objects) and the vault.

// A read tool.
using ReadToolHandler = ToolOutput (*)(vault::Vault& vault, const Json& arguments);
// A write tool also learns the name the client gave when it connected.
using WriteToolHandler = ToolOutput (*)(vault::Vault& vault, const Json& arguments,
                                        const std::optional<std::string>& client_name);

// One catalogue tool and its handler: exactly one of the two is set once the tool is built.
struct ToolBinding {
  std::string_view name;
  ReadToolHandler read = nullptr;
  WriteToolHandler write = nullptr;
};

// Every catalogue tool except get_kelvanto_capabilities, which the router answers itself.
std::span<const ToolBinding> tool_bindings();

// The router over the catalogue: the capabilities report first, then the disabled-access
// refusal, the write-tool refusal, the tool's handler, and "unknown tool" for any other name.
ToolOutput dispatch_tool(const ToolContext& context, std::string_view name, const Json& arguments,
                         const std::optional<std::string>& client_name);

}  // namespace kelvanto::mcp
