#pragma once

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

// The access state as an agent sees it; answered even while agent access is off.
ToolOutput capabilities_report(bool agent_access_enabled, bool write_tools_allowed);

// The vault's agent manifest as stored in .kelvanto/manifest.json, or the one the vault would
// write now when that file cannot be read. Never writes the file; the arguments are not read.
ToolOutput get_vault_manifest(vault::Vault& vault, const Json& arguments);

}  // namespace kelvanto::mcp
