#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::mcp {

// How the export differed from what was committed.
enum class Discontinuity { missing, shortened, uncommitted_tail, replaced };
std::string_view discontinuity_name(Discontinuity kind);
std::optional<Discontinuity> parse_discontinuity(std::string_view name);

struct ConnectedEvent {
  std::optional<std::string> client_name;
  friend bool operator==(const ConnectedEvent&, const ConnectedEvent&) = default;
};

struct ToolCallEvent {
  std::optional<std::string> client_name;
  std::string tool;
  std::optional<std::string> request_summary;
  bool ok = false;
  std::optional<std::string> error_class;
  std::optional<std::uint64_t> result_count;
  std::optional<std::string> proposal_commit;
  friend bool operator==(const ToolCallEvent&, const ToolCallEvent&) = default;
};

struct RecoveryEvent {
  Discontinuity discontinuity = Discontinuity::replaced;
  friend bool operator==(const RecoveryEvent&, const RecoveryEvent&) = default;
};

using ActivityEvent = std::variant<ConnectedEvent, ToolCallEvent, RecoveryEvent>;

inline constexpr std::uint32_t kActivitySchemaVersion = 2;
// A record's JSON text plus its line feed fits in 16 KiB.
inline constexpr std::size_t kMaxActivityRecordBytes = 16383;

struct ActivityLogEntry {
  std::uint32_t schema_version = kActivitySchemaVersion;
  std::string at;
  ActivityEvent event;
  friend bool operator==(const ActivityLogEntry&, const ActivityLogEntry&) = default;
};

// "2025-03-04T10:11:12Z", with .fff, .ffffff or .fffffffff only when the second has a fraction.
std::string format_activity_time(base::UtcInstant instant);

// "local client" when the client named itself with a name that is not blank; never the name.
std::optional<std::string> recorded_client_name(const std::optional<std::string>& client_name);

// Compact JSON in the fixed key order of the record format.
std::string serialize_activity(const ActivityLogEntry& entry);

// The lenient reader used when an older export is adopted.
std::expected<ActivityLogEntry, std::string> parse_activity_line(std::string_view line);

}  // namespace kelvanto::mcp
