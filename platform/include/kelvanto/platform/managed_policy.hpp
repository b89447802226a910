#pragma once

#include <string_view>

#include "kelvanto/platform/managed_preferences.hpp"

namespace kelvanto::platform {

// The administrator's forced switches. Each is on when either source switches it on.
struct ManagedPolicy {
  bool force_agent_read_only = false;
  bool disable_byok = false;
  bool disable_calendar_integration = false;

  friend bool operator==(const ManagedPolicy&, const ManagedPolicy&) = default;
};

inline constexpr std::string_view kPolicyFileVariable = "KELVANTO_MANAGED_POLICY_FILE";
inline constexpr std::string_view kPreferenceDomain = "ing.kelvanto.app";

inline constexpr std::string_view kForceMcpReadOnlyKey = "ForceMcpReadOnly";
inline constexpr std::string_view kDisableByokKey = "DisableBYOK";
inline constexpr std::string_view kDisableCalendarIntegrationKey = "DisableCalendarIntegration";

// Forced and true, or forced with a value that is not a valid boolean.
bool managed_preference_forced(const ManagedPreferences& preferences, std::string_view key);

// The policy-file part: one JSON object holding a subset of the three keys, each true or false.
// Anything else (empty, another key, a repeated key, another value, trailing text) is all on.
ManagedPolicy parse_policy_file(std::string_view text);

// Reads both sources afresh; never fails, and fails closed when a source cannot be read.
ManagedPolicy load_managed_policy(const ManagedPreferences& preferences);
ManagedPolicy load_managed_policy();

}  // namespace kelvanto::platform
