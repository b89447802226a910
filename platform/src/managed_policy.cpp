/*
 * Decides which managed restrictions apply by combining forced system preferences with a policy
 * file named in the environment. load_managed_policy reads both on each call, and a restriction
 * holds if either source turns it on. A policy file that cannot be read or understood turns on all
 * of them, so a damaged file cannot loosen the policy.
 */
#include "kelvanto/platform/managed_policy.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"

namespace kelvanto::platform {

namespace {

constexpr ManagedPolicy kAllOn{true, true, true};

ManagedPolicy policy_file_part() {
  const char* path = std::getenv(std::string(kPolicyFileVariable).c_str());
  // An unset variable means no policy file and a default policy, whereas one set to an empty
  // string counts as a broken setting.
  if (path == nullptr) return {};
  if (*path == '\0') return kAllOn;
  auto text = base::read_whole_file(path);
  if (!text) return kAllOn;
  return parse_policy_file(*text);
}

}  // namespace

bool managed_preference_forced(const ManagedPreferences& preferences, std::string_view key) {
  const ForcedPreference preference = preferences.read(kPreferenceDomain, key);
  if (!preference.forced) return false;
  // A preference that is forced but has no usable value counts as on; one that is not forced is
  // ignored whatever its value.
  return preference.value.value_or(true);
}

ManagedPolicy parse_policy_file(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document || !document->is_object()) return kAllOn;
  ManagedPolicy policy;
  std::array<bool, 3> seen{};
  for (const base::json::Member& member : document->as_object()) {
    // One bad member discards the whole file: a valid "disable_byok": false beside an unknown key
    // still ends with everything on.
    if (!member.value.is_bool()) return kAllOn;
    std::size_t index = 0;
    if (member.key == "force_agent_read_only") {
      index = 0;
      policy.force_agent_read_only = member.value.as_bool();
    } else if (member.key == "disable_byok") {
      index = 1;
      policy.disable_byok = member.value.as_bool();
    } else if (member.key == "disable_calendar_integration") {
      index = 2;
      policy.disable_calendar_integration = member.value.as_bool();
    } else {
      return kAllOn;
    }
    // A key given twice is ambiguous, so it is refused instead of letting the later value win.
    if (seen[index]) return kAllOn;
    seen[index] = true;
  }
  return policy;
}

ManagedPolicy load_managed_policy(const ManagedPreferences& preferences) {
  // A false in the file cannot undo a forced preference, nor the other way round.
  const ManagedPolicy file = policy_file_part();
  return ManagedPolicy{
      managed_preference_forced(preferences, kForceMcpReadOnlyKey) || file.force_agent_read_only,
      managed_preference_forced(preferences, kDisableByokKey) || file.disable_byok,
      managed_preference_forced(preferences, kDisableCalendarIntegrationKey) ||
          file.disable_calendar_integration,
  };
}

ManagedPolicy load_managed_policy() {
  return load_managed_policy(system_managed_preferences());
}

}  // namespace kelvanto::platform
