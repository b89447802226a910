#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp/proposal_queue.hpp"
#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/vault.hpp"

// The three write tools. None changes the vault: each checks its target and its patch and stages
// the change as a "prepared" entry of the proposal queue for the user to confirm in the app.
namespace kelvanto::mcp {

inline constexpr std::size_t kPatchTextLimit = 200;

// propose_action_item_update
ToolOutput prepare_action_item_proposal(vault::Vault& vault, const Json& arguments,
                                        const std::optional<std::string>& client_name);
ToolOutput propose_person_update(vault::Vault& vault, const Json& arguments,
                                 const std::optional<std::string>& client_name);
ToolOutput propose_meeting_metadata_update(vault::Vault& vault, const Json& arguments,
                                           const std::optional<std::string>& client_name);

// Validates the arguments' "patch" against the target's writable fields and appends it.
ToolOutput stage_proposal(vault::Vault& vault, const Json& arguments, ProposalTarget target,
                          const std::optional<std::string>& client_name);

// Nothing when the text is fit to store, else the message naming `name`.
std::optional<std::string> validate_patch_text(std::string_view name, std::string_view text);

}  // namespace kelvanto::mcp
