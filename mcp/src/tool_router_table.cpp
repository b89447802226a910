// The handler of each catalogue tool. A tool without a handler yet answers as an unknown tool.

#include <array>

#include "kelvanto/mcp/action_item_tools.hpp"
#include "kelvanto/mcp/capabilities.hpp"
#include "kelvanto/mcp/meeting_tools.hpp"
#include "kelvanto/mcp/people_tools.hpp"
#include "kelvanto/mcp/proposal_staging.hpp"
#include "kelvanto/mcp/relation_tools.hpp"
#include "kelvanto/mcp/tool_router.hpp"
#include "kelvanto/mcp/topic_tools.hpp"
#include "kelvanto/mcp/transcript_tools.hpp"

namespace kelvanto::mcp {

// Holds 16 rows against 17 catalogue names: get_kelvanto_capabilities is left out because
// handler_for() answers it before looking for a binding. The three proposal rows leave the read
// slot null and fill the write slot, whose function also receives the client name.
std::span<const ToolBinding> tool_bindings() {
  // Static storage keeps the returned span and the pointers held by handlers valid. Extra rows
  // beyond the stated size fail to compile, but missing ones leave blank rows at the end.
  static const std::array<ToolBinding, 16> bindings = {{
      {"search_meetings", search_meetings},
      {"get_meeting", get_meeting},
      {"list_action_items", list_action_items},
      {"get_action_item", get_action_item},
      {"list_topics", list_topics},
      {"list_decisions", list_decisions},
      {"list_people", list_people},
      {"get_person", get_person},
      {"list_claims", list_claims},
      {"topic_timeline", topic_timeline},
      {"org_mentions", org_mentions},
      {"get_transcript_segments", get_transcript_segments},
      {"get_vault_manifest", get_vault_manifest},
      {"propose_action_item_update", nullptr, prepare_action_item_proposal},
      {"propose_person_update", nullptr, propose_person_update},
      {"propose_meeting_metadata_update", nullptr, propose_meeting_metadata_update},
  }};
  return bindings;
}

}  // namespace kelvanto::mcp
