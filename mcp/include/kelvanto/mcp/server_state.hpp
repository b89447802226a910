#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kelvanto/mcp/access_settings.hpp"
#include "kelvanto/mcp/audit_store.hpp"
#include "kelvanto/mcp/server_vault.hpp"
#include "kelvanto/mcp/tool_registry.hpp"

namespace kelvanto::mcp {

// Everything the request loop consults, built once at the end of start-up.
struct ServerState {
  ServerVault vault;
  AuditStore audit;
  EffectiveAccess access;
  std::optional<std::string> client_name;  // from the latest initialize
  const ToolRegistry* tools = &default_tool_registry();
  // The administrator's forced read-only, read afresh on every tools/list and tools/call.
  std::function<bool()> read_only_forced;
};

}  // namespace kelvanto::mcp
