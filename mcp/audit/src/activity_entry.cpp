/*
 * Converts audit entries to one line of JSON and back. Writing fills an insertion-ordered object
 * with the common fields, then lets a visitor add those of the event held in the variant. Reading
 * parses the text, checks the common fields, and then builds the event that "kind" names. It stops
 * at the first fault and returns a text for it, so a caller gets a complete entry or none. Members
 * it does not know are ignored.
 */
#include "kelvanto/mcp_audit/activity_entry.hpp"

#include <nlohmann/json.hpp>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp_audit/json_text.hpp"

namespace kelvanto::mcp {
namespace {

using Ordered = nlohmann::ordered_json;

// Keeps the key in the record with a null value, unlike the optional members of a tool call, which
// are left out when absent.
Ordered optional_string(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Writes into the caller's object, which already holds the common fields. The order of the
// assignments is the key order of the record, so moving a line changes the serialized text.
struct Serializer {
  Ordered& out;
  void operator()(const ConnectedEvent& event) const {
    out["kind"] = "connected";
    out["client_name"] = optional_string(event.client_name);
  }
  void operator()(const ToolCallEvent& event) const {
    out["kind"] = "tool_call";
    out["client_name"] = optional_string(event.client_name);
    out["tool"] = event.tool;
    if (event.request_summary) out["request_summary"] = *event.request_summary;
    out["ok"] = event.ok;
    if (event.error_class) out["error_class"] = *event.error_class;
    if (event.result_count) out["result_count"] = *event.result_count;
    if (event.proposal_commit) out["proposal_commit"] = *event.proposal_commit;
  }
  void operator()(const RecoveryEvent& event) const {
    out["kind"] = "continuity_recovery";
    out["discontinuity"] = std::string(discontinuity_name(event.discontinuity));
  }
};

// Missing and null both mean absent; any other type is a fault.
std::expected<std::optional<std::string>, std::string> optional_string_field(const Json& object,
                                                                             const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`");
  return std::optional<std::string>(it->get<std::string>());
}

// Null counts as missing here, because optional_string_field folds the two together. An empty
// string is accepted.
std::expected<std::string, std::string> required_string(const Json& object, const char* key) {
  auto value = optional_string_field(object, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(std::string("missing field `") + key + "`");
  return **value;
}

}  // namespace

// These names are stored in records, and parse_discontinuity compares against them, so renaming
// one makes existing records with the old name unreadable.
std::string_view discontinuity_name(Discontinuity kind) {
  switch (kind) {
    case Discontinuity::missing:
      return "missing";
    case Discontinuity::shortened:
      return "shortened";
    case Discontinuity::uncommitted_tail:
      return "uncommitted_tail";
    case Discontinuity::replaced:
      return "replaced";
  }
  return "replaced";
}

std::optional<Discontinuity> parse_discontinuity(std::string_view name) {
  // A new enumerator must be added to this list too, or its name could be written but not read
  // back.
  for (auto kind : {Discontinuity::missing, Discontinuity::shortened, Discontinuity::uncommitted_tail,
                    Discontinuity::replaced}) {
    if (discontinuity_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string format_activity_time(base::UtcInstant instant) {
  return base::format_rfc3339(instant);
}

std::optional<std::string> recorded_client_name(const std::optional<std::string>& client_name) {
  if (!client_name || base::unicode::is_blank(*client_name)) return std::nullopt;
  return std::string("local client");
}

std::string serialize_activity(const ActivityLogEntry& entry) {
  Ordered out = Ordered::object();
  out["schema_version"] = entry.schema_version;
  out["at"] = entry.at;
  std::visit(Serializer{out}, entry.event);
  // An indent of -1 keeps the record on one line, and line feeds inside strings are escaped, so a
  // record can be a line of the export. The replace handler substitutes invalid UTF-8, where the
  // default handler would throw.
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::expected<ActivityLogEntry, std::string> parse_activity_line(std::string_view line) {
  // A repeated top-level name is refused, since otherwise the last value would silently win.
  auto parsed = parse_json_text(line, refuse_duplicate_top_keys());
  if (!parsed) return std::unexpected(parsed.error());
  const Json& object = *parsed;
  if (!object.is_object()) return std::unexpected(std::string("expected an object"));

  ActivityLogEntry entry;
  // A record without a version, or with null, counts as version 1; the struct's own default is the
  // current version.
  entry.schema_version = 1;
  if (auto it = object.find("schema_version"); it != object.end() && !it->is_null()) {
    // Negative and fractional numbers fail the first test. The range test must come before the
    // narrowing below, which would turn 4294967296 into 0. Any version that fits is accepted.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
      return std::unexpected(std::string("invalid type for `schema_version`"));
    }
    entry.schema_version = it->get<std::uint32_t>();
  }
  auto at = required_string(object, "at");
  if (!at) return std::unexpected(at.error());
  entry.at = *at;
  auto kind = required_string(object, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Checked before the kind is looked at, so a client_name of the wrong type also fails a
  // continuity_recovery record, which does not keep the field.
  auto client_name = optional_string_field(object, "client_name");
  if (!client_name) return std::unexpected(client_name.error());

  if (*kind == "connected") {
    entry.event = ConnectedEvent{*client_name};
    return entry;
  }
  if (*kind == "continuity_recovery") {
    auto name = required_string(object, "discontinuity");
    if (!name) return std::unexpected(name.error());
    auto discontinuity = parse_discontinuity(*name);
    if (!discontinuity) return std::unexpected("unknown discontinuity `" + *name + "`");
    entry.event = RecoveryEvent{*discontinuity};
    return entry;
  }
  if (*kind != "tool_call") return std::unexpected("unknown kind `" + *kind + "`");

  ToolCallEvent call;
  call.client_name = *client_name;
  auto tool = required_string(object, "tool");
  if (!tool) return std::unexpected(tool.error());
  call.tool = *tool;
  auto ok = object.find("ok");
  // A tool call must state its outcome: absent or null is a fault and does not fall back to false.
  if (ok == object.end() || ok->is_null()) return std::unexpected(std::string("missing field `ok`"));
  if (!ok->is_boolean()) return std::unexpected(std::string("invalid type for `ok`"));
  call.ok = ok->get<bool>();
  // Each pair ties a key to the member it fills, so these three fields share the same rule for
  // absent, null and wrongly typed values.
  for (auto [key, field] :
       {std::pair{"request_summary", &call.request_summary}, std::pair{"error_class", &call.error_class},
        std::pair{"proposal_commit", &call.proposal_commit}}) {
    auto value = optional_string_field(object, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  // Zero is a real count and stays distinct from an absent one; -1 or 3.0 is refused.
  if (auto it = object.find("result_count"); it != object.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::unexpected(std::string("invalid type for `result_count`"));
    call.result_count = it->get<std::uint64_t>();
  }
  entry.event = std::move(call);
  return entry;
}

}  // namespace kelvanto::mcp
