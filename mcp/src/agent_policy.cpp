#include "kelvanto/mcp/agent_policy.hpp"

#include <cstdlib>

#include "kelvanto/mcp/audit_files.hpp"
#include "kelvanto/mcp/json_text.hpp"

namespace kelvanto::mcp {

// Stands in for the managed-policy reader until it is linked here: only the policy file counts,
// and a file that is named but cannot be read or understood forces read-only.
bool agent_read_only_forced() {
  const char* path = std::getenv("KELVANTO_MANAGED_POLICY_FILE");
  if (path == nullptr) return false;
  auto bytes = read_file_if_exists(path);
  if (!bytes || !*bytes) return true;
  auto policy = parse_json_text(**bytes, refuse_duplicate_top_keys());
  if (!policy || !policy->is_object()) return true;
  for (const auto& [key, value] : policy->items()) {
    bool known =
        key == "force_agent_read_only" || key == "disable_byok" || key == "disable_calendar_integration";
    if (!known || !value.is_boolean()) return true;
  }
  auto forced = policy->find("force_agent_read_only");
  return forced != policy->end() && forced->get<bool>();
}

}  // namespace kelvanto::mcp
