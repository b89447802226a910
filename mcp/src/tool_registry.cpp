/*
 * Looks tools up by name, applies the access settings before a handler runs, and renders tool
 * definitions as JSON. The fixed catalogue of names decides what counts as a write tool, so
 * definitions and dispatch share one rule. Dispatch finds the entry, passes the gates in order and
 * hands the call to the entry's handler; refusals are returned as error outputs. A separate lookup
 * reads the vault's proposal queue to find the audit commit of a staged proposal.
 */
#include "kelvanto/mcp/tool_registry.hpp"

#include <algorithm>
#include <array>

#include "kelvanto/mcp_audit/audit_files.hpp"

namespace kelvanto::mcp {
namespace {

constexpr std::array<std::string_view, 17> kCatalogueNames = {
    "search_meetings",
    "get_meeting",
    "list_action_items",
    "get_action_item",
    "list_topics",
    "list_decisions",
    "list_people",
    "get_person",
    "list_claims",
    "topic_timeline",
    "org_mentions",
    "get_transcript_segments",
    "get_vault_manifest",
    "get_kelvanto_capabilities",
    "propose_action_item_update",
    "propose_person_update",
    "propose_meeting_metadata_update",
};
// Splits the array by position: indexes 0 to 13 are reads, 14 to 16 are writes. Adding a read name
// means placing it before this point and raising the number, or the write gate covers the wrong
// names.
constexpr std::size_t kFirstWriteTool = 14;

}  // namespace

ToolOutput tool_error(std::string_view message) {
  return ToolOutput{Json{{"error", std::string(message)}, {"ok", false}}, true};
}

std::span<const std::string_view> catalogue_tool_names() {
  return kCatalogueNames;
}

bool is_catalogue_tool(std::string_view name) {
  return std::find(kCatalogueNames.begin(), kCatalogueNames.end(), name) != kCatalogueNames.end();
}

// A name outside the catalogue counts as no write, so read_tools() would list such an entry and
// dispatch() would not ask it for write permission.
bool is_write_tool(std::string_view name) {
  return std::find(kCatalogueNames.begin() + kFirstWriteTool, kCatalogueNames.end(), name) !=
         kCatalogueNames.end();
}

// The pointers refer into entries_, so they must not outlive the registry.
std::vector<const ToolDefinition*> ToolRegistry::read_tools() const {
  std::vector<const ToolDefinition*> out;
  for (const auto& entry : entries_) {
    if (!is_write_tool(entry.definition.name)) out.push_back(&entry.definition);
  }
  return out;
}

std::vector<const ToolDefinition*> ToolRegistry::write_tools() const {
  std::vector<const ToolDefinition*> out;
  for (const auto& entry : entries_) {
    if (is_write_tool(entry.definition.name)) out.push_back(&entry.definition);
  }
  return out;
}

const ToolEntry* ToolRegistry::find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (entry.definition.name == name) return &entry;
  }
  return nullptr;
}

ToolOutput ToolRegistry::dispatch(const ToolContext& context, std::string_view name, const Json& arguments,
                                  const std::optional<std::string>& client_name) const {
  const ToolEntry* entry = find(name);
  // Capabilities are answered before the access gates, so a client can learn that access is off.
  if (entry != nullptr && name == kCapabilitiesTool) return entry->handler(context, arguments, client_name);
  if (!context.enabled) return tool_error("agent access is disabled in Kelvanto settings");
  // Goes by name and not by entry: a catalogued write tool without an entry is refused as
  // read-only here, not as unknown below.
  if (is_write_tool(name) && !context.writes_allowed) {
    return tool_error("\"" + std::string(name) +
                      "\" is a write tool and write mode is not enabled; agent access is read-only");
  }
  if (entry != nullptr) return entry->handler(context, arguments, client_name);
  return tool_error("unknown tool \"" + std::string(name) + "\"");
}

std::optional<std::string> ToolRegistry::proposal_audit_commit(const ServerVault& vault,
                                                               std::string_view proposal_id) const {
  auto bytes = read_file_if_exists(vault.root / ".kelvanto" / "agent-proposals.json");
  // Two layers are unwrapped, the read result and the optional content inside it; either one being
  // empty ends the lookup without a commit.
  if (!bytes || !*bytes) return std::nullopt;
  auto queue = parse_json_text(**bytes);
  if (!queue || !queue->is_object()) return std::nullopt;
  auto proposals = queue->find("proposals");
  if (proposals == queue->end() || !proposals->is_array()) return std::nullopt;
  for (const auto& proposal : *proposals) {
    if (!proposal.is_object()) continue;
    auto id = proposal.find("id");
    if (id == proposal.end() || !id->is_string() || id->get_ref<const std::string&>() != proposal_id)
      continue;
    auto commit = proposal.find("audit_commit");
    if (commit != proposal.end() && commit->is_string()) return commit->get<std::string>();
    // The first entry with this id settles the answer; a later duplicate is not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

Json tools_list(const std::vector<const ToolDefinition*>& definitions) {
  Json tools = Json::array();
  for (const auto* definition : definitions) {
    tools.push_back(Json{{"name", definition->name},
                         {"description", definition->description},
                         {"inputSchema", definition->input_schema}});
  }
  return tools;
}

}  // namespace kelvanto::mcp
