#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/mcp/tool_registry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

inline constexpr std::string_view kMeetingIdPrefix = "kelvanto:meeting/";

ToolOutput search_meetings(vault::Vault& vault, const Json& arguments);
ToolOutput get_meeting(vault::Vault& vault, const Json& arguments);
ToolOutput list_decisions(vault::Vault& vault, const Json& arguments);

// An agent's meeting id, trimmed, with the "kelvanto:meeting/" prefix (exact case) removed.
std::string bare_meeting_id(std::string_view text);
// "kelvanto:meeting/" and the id.
std::string reply_meeting_id(std::string_view id);

struct FoundMeeting {
  vault::NoteRow row;
  vault::Note note;
};
// The index row and the note file of a bare meeting id, or the tool's error: `no meeting with id "…"`
// (an id with NUL never reaches the index) or "vault error: …".
std::expected<FoundMeeting, ToolOutput> find_meeting(vault::Vault& vault, const std::string& id);

struct DateBounds {
  std::optional<base::UtcInstant> from;
  std::optional<base::UtcInstant> to;
  bool admits(base::UtcInstant instant) const;
};

// "from" and "to" of the arguments: a date alone means 00:00:00 and 23:59:59 UTC of that day.
// Fails with `"<value>" is not YYYY-MM-DD or RFC3339`.
std::expected<DateBounds, std::string> parse_date_bounds(const Json& arguments);

// The string entries of "people", as given.
std::vector<std::string> read_people_filter(const Json& arguments);
// Whether any participant contains any lower-cased filter entry; an empty filter admits all.
bool people_filter_admits(const std::vector<std::string>& lowered_filter,
                          const std::vector<std::string>& participants);

// "2025-03-04T09:30:00.250+00:00": never "Z".
std::string format_rfc3339(base::UtcInstant instant);

}  // namespace kelvanto::mcp
