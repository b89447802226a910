#pragma once

#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/vault.hpp"

// The People directory as agents read it: the contact files themselves, not the index.
namespace kelvanto::mcp {

inline constexpr std::size_t kListPeopleLimit = 25;

// At most 25 contacts whose name or an alias holds the query, by exact name in byte order.
ToolOutput list_people(vault::Vault& vault, const Json& arguments);
// One contact's whole record by slug.
ToolOutput get_person(vault::Vault& vault, const Json& arguments);

}  // namespace kelvanto::mcp
