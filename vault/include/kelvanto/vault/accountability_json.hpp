#pragma once

#include "kelvanto/base/json_value.hpp"
#include "kelvanto/vault/accountability.hpp"

// The views as the user interface receives them: keys in a fixed order, optional keys left out
// when absent, times in RFC 3339 UTC with "Z".
namespace kelvanto::vault {

base::json::Value to_json(const MeetingRef& meeting);
base::json::Value to_json(const AccountabilityItem& item);
base::json::Value to_json(const AccountabilityDecision& decision);
base::json::Value to_json(const AccountabilityGraph& graph);
base::json::Value to_json(const LastEncounter& encounter);
base::json::Value to_json(const PrepBrief& brief);

}  // namespace kelvanto::vault
