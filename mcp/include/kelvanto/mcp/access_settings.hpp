#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/mcp_audit/json_text.hpp"

namespace kelvanto::mcp {

enum class AgentAccessMode { read_only, read_write };

// What the server grants for its whole run; off and read_only whenever the settings are unusable.
struct EffectiveAccess {
  bool enabled = false;
  AgentAccessMode mode = AgentAccessMode::read_only;
  friend bool operator==(const EffectiveAccess&, const EffectiveAccess&) = default;
};

// "disabled", "read_only" or "read_write", as the ready line names it.
std::string_view access_label(const EffectiveAccess& access);

// The "agent_access" record of a parsed settings document, read leniently: other keys are
// ignored, missing fields take their defaults, anything malformed turns access off.
EffectiveAccess agent_access_from_settings(const Json& settings);

// Reads the settings file once; a warning is logged when it is unreadable or not JSON.
EffectiveAccess read_agent_access(const std::optional<std::string>& settings_path);

}  // namespace kelvanto::mcp
