#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/mcp_audit/json_text.hpp"
#include "kelvanto/mcp/server_vault.hpp"

namespace kelvanto::mcp {

// The seam between the server and its tools: a table of definitions with their handlers.

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
};

// A tool's answer; failures are in-band: {"error": <message>, "ok": false} with the flag set.
struct ToolOutput {
  Json value;
  bool is_error = false;
};

ToolOutput tool_error(std::string_view message);

struct ToolContext {
  const ServerVault& vault;
  bool enabled;            // agent access switched on in the settings
  bool writes_allowed;     // read_write mode and no forced read-only policy
  bool prepare_proposals;  // always true from tools/call
};

using ToolHandler = std::function<ToolOutput(const ToolContext& context, const Json& arguments,
                                             const std::optional<std::string>& client_name)>;

struct ToolEntry {
  ToolDefinition definition;
  ToolHandler handler;
};

inline constexpr std::string_view kCapabilitiesTool = "get_kelvanto_capabilities";

// The fixed names of the catalogue, read tools first; the last three are the write tools.
std::span<const std::string_view> catalogue_tool_names();
bool is_catalogue_tool(std::string_view name);
bool is_write_tool(std::string_view name);

class ToolRegistry {
 public:
  ToolRegistry() = default;
  explicit ToolRegistry(std::vector<ToolEntry> entries) : entries_(std::move(entries)) {}

  // Definitions in table order.
  std::vector<const ToolDefinition*> read_tools() const;
  std::vector<const ToolDefinition*> write_tools() const;
  const ToolEntry* find(std::string_view name) const;

  // The router: capabilities first, then the disabled refusal, the write refusal, the tool itself,
  // and "unknown tool" for everything else.
  ToolOutput dispatch(const ToolContext& context, std::string_view name, const Json& arguments,
                      const std::optional<std::string>& client_name) const;

  // The audit_commit of the proposal with this id in the vault's queue; nothing when the queue is
  // missing, unreadable or has no such entry.
  std::optional<std::string> proposal_audit_commit(const ServerVault& vault,
                                                   std::string_view proposal_id) const;

 private:
  std::vector<ToolEntry> entries_;
};

// The "tools" array of a tools/list answer.
Json tools_list(const std::vector<const ToolDefinition*>& definitions);

// The server's own table: the catalogue with its handlers (defined with the router).
const ToolRegistry& default_tool_registry();

}  // namespace kelvanto::mcp
