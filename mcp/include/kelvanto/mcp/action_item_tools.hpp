#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"

// The action-item tools, answered from the derived index rather than the note files.
namespace kelvanto::mcp {

// One indexed action item with the index row of its meeting.
struct JoinedActionItem {
  vault::NoteRow note;
  vault::ActionItemRow item;
};

ToolOutput list_action_items(vault::Vault& vault, const Json& arguments);
ToolOutput get_action_item(vault::Vault& vault, const Json& arguments);

// Every item whose meeting has a note row: newest meeting first, then greater note id, then the
// item's place in its note. Fails with "vault error: <cause>".
std::expected<std::vector<JoinedActionItem>, std::string> load_action_items(vault::Vault& vault);

// The row agents see; its "action_item_id" is what they pass back to propose a change.
Json action_item_row(const JoinedActionItem& joined);

}  // namespace kelvanto::mcp
