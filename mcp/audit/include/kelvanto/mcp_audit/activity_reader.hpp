#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvanto/mcp_audit/activity_entry.hpp"

// The desktop program's read side of the activity audit: the newest records of a vault from the
// state database, from the tail of the export when the database has no continuity row, and from
// the activity file of older versions. Whatever cannot be read is left out; it never fails.
namespace kelvanto::mcp {

inline constexpr std::size_t kActivityReadLimit = 200;
// Longer records in the database, and longer export lines, are not read.
inline constexpr std::size_t kActivityRecordSizeLimit = 16384;
inline constexpr std::size_t kActivityChunkSize = 16384;
inline constexpr std::string_view kLegacyActivityName = "agent-activity.json";

// Newest first, at most `kActivityReadLimit`. Opening the state creates `.kelvanto` and the empty
// database when the server never ran on the vault. The export is read under a shared lock, so a
// call waits while the server appends.
std::vector<ActivityLogEntry> read_agent_activity(const std::filesystem::path& vault_root);

// One record's text as the reader takes it: the audit format with an RFC 3339 "at".
std::optional<ActivityLogEntry> parse_activity_record(std::string_view text);

// The export's lines from its end backwards in pieces of `chunk` bytes, at most `limit` records;
// nothing when the file cannot be locked or read whole.
std::vector<ActivityLogEntry> read_export_tail(int fd, std::size_t limit,
                                               std::size_t chunk = kActivityChunkSize);

}  // namespace kelvanto::mcp
