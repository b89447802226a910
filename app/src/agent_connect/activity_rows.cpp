/*
 * Turns one activity log entry into the JSON row for the reader. Both kinds of event produce the
 * same eight keys in the same order, with null where a key does not apply, so a key added to one
 * branch belongs in the other too.
 */
#include "kelvanto/app/agent_connect/activity_rows.hpp"

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::app::agent_connect {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
  // Only an absent value becomes null; an empty string or a zero is kept. The parentheses matter,
  // as braces could wrap the value in an array.
  return value ? Json(*value) : Json(nullptr);
}

// The reader only keeps records whose time parses.
std::string utc_text(const std::string& at) {
  auto instant = base::parse_rfc3339(at);
  return instant ? base::format_rfc3339(*instant, base::UtcSuffix::plus_zero) : at;
}

}  // namespace

std::optional<nlohmann::ordered_json> activity_row_from_entry(const mcp::ActivityLogEntry& entry) {
  Json row;
  row["at"] = utc_text(entry.at);
  if (const auto* connected = std::get_if<mcp::ConnectedEvent>(&entry.event)) {
    row["client_name"] = or_null(connected->client_name);
    row["kind"] = "connected";
    row["tool"] = nullptr;
    row["request_summary"] = nullptr;
    row["ok"] = nullptr;
    row["error_class"] = nullptr;
    row["result_count"] = nullptr;
    return row;
  }
  if (const auto* call = std::get_if<mcp::ToolCallEvent>(&entry.event)) {
    row["client_name"] = or_null(call->client_name);
    row["kind"] = "tool_call";
    row["tool"] = call->tool;
    row["request_summary"] = or_null(call->request_summary);
    row["ok"] = call->ok;
    row["error_class"] = or_null(call->error_class);
    row["result_count"] = or_null(call->result_count);
    return row;
  }
  // Any other kind of event has no row, and the caller has to skip it.
  return std::nullopt;
}

}  // namespace kelvanto::app::agent_connect
