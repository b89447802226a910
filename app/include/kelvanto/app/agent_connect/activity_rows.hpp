#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "kelvanto/mcp_audit/activity_entry.hpp"

namespace kelvanto::app::agent_connect {

// One row of the activity view, keys in the row's order, "at" in UTC with "+00:00"; nothing for a
// continuity_recovery record.
std::optional<nlohmann::ordered_json> activity_row_from_entry(const mcp::ActivityLogEntry& entry);

}  // namespace kelvanto::app::agent_connect
