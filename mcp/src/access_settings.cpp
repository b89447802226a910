/*
 * Turns the agent_access record of the settings file into the access the server grants. The file
 * is read and parsed once while an observer watches for repeated keys, then the parsed value goes
 * through the shape checks. Failures come back as a default-constructed value, not as an error.
 */
#include "kelvanto/mcp/access_settings.hpp"

#include <set>

#include "kelvanto/base/log.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"
#include "kelvanto/mcp/server_log.hpp"

namespace kelvanto::mcp {

std::string_view access_label(const EffectiveAccess& access) {
  if (!access.enabled) return "disabled";
  return access.mode == AgentAccessMode::read_write ? "read_write" : "read_only";
}

EffectiveAccess agent_access_from_settings(const Json& settings) {
  EffectiveAccess off;
  if (!settings.is_object()) return off;
  auto record = settings.find("agent_access");
  if (record == settings.end() || !record->is_object()) return off;

  // Filled apart from `off`, so a bad later field also discards what was already read: enabled
  // true with mode "admin" gives `off`, not enabled read-only access.
  EffectiveAccess access;
  if (auto enabled = record->find("enabled"); enabled != record->end()) {
    if (!enabled->is_boolean()) return off;
    access.enabled = enabled->get<bool>();
  }
  if (auto mode = record->find("mode"); mode != record->end()) {
    if (!mode->is_string()) return off;
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "read_write") {
      access.mode = AgentAccessMode::read_write;
    } else if (text != "read_only") {
      return off;
    }
  }
  // Checked but not stored; a record without a transport passes.
  if (auto transport = record->find("transport"); transport != record->end()) {
    if (!transport->is_string() || transport->get_ref<const std::string&>() != "stdio") return off;
  }
  return access;
}

EffectiveAccess read_agent_access(const std::optional<std::string>& settings_path) {
  if (!settings_path) return {};
  auto bytes = read_file_if_exists(*settings_path);
  if (!bytes || !*bytes) {
    base::log::warn(kServerLogTarget, "settings file {} not readable; agent access stays off",
                    *settings_path);
    return {};
  }
  // A record given twice, or a field given twice inside it, makes the record unusable.
  bool repeated = false;
  int records = 0;
  std::set<std::string> fields;
  // Repeats have to be caught during parsing, as the finished object holds one value per key. `|=`
  // evaluates its right side each time, so the count and the set stay complete after a first
  // repeat.
  auto observe = [&](int depth, const std::string& top_key, const std::string& key) {
    if (depth == 1 && key == "agent_access") repeated |= ++records > 1;
    if (depth == 2 && top_key == "agent_access") repeated |= !fields.insert(key).second;
    return true;
  };
  auto settings = parse_json_text(**bytes, observe);
  if (!settings) {
    base::log::warn(kServerLogTarget, "settings file {} is not valid JSON; agent access stays off",
                    *settings_path);
    return {};
  }
  if (repeated) return {};
  return agent_access_from_settings(*settings);
}

}  // namespace kelvanto::mcp
