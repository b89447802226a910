#pragma once

// iCalendar text (the calendar data of a CalDAV reply) read into calendar events: title,
// participants, location, description, link, start and end; cancelled events are left out.
// Unfolding is linear, nested components are skipped by counting, and every loop is bounded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/calendar/calendar_event.hpp"

namespace kelvanto::calendar_remote {

using IcalParams = std::vector<std::pair<std::string, std::string>>;

struct IcalRange {
  base::UtcInstant start;
  base::UtcInstant end;
};

// Events in the order of their VEVENT blocks; never fails, an unusable block is skipped.
// With `expand`, a VEVENT with RRULE, RDATE or a TZID on DTSTART or DTEND (a server that did not
// expand the series as asked) becomes its instances that overlap the range, in UTC: its own
// VTIMEZONE or else the system's zone, EXDATE removed, RECURRENCE-ID overrides in their place.
std::vector<calendar::CalendarEvent> read_ical_events(std::string_view text, std::string_view calendar_id,
                                                      std::optional<IcalRange> expand = std::nullopt);

// The ";"-separated parameters after a property name: key trimmed and upper-cased, value
// trimmed and stripped of surrounding double quotes; a segment without "=" is skipped.
IcalParams ical_params(std::string_view parameter_text);
// "\\," "\\;" "\\n" "\\N" "\\\\" resolved, other backslashes kept; the result trimmed.
std::string ical_unescape_text(std::string_view text);
// A DATE (VALUE=DATE or eight characters) as midnight UTC, else "%Y%m%dT%H%M%S" with trailing
// capital Zs removed, taken as UTC; a TZID parameter is not applied here.
std::optional<base::UtcInstant> ical_date_time(std::string_view value, const IcalParams& params);

}  // namespace kelvanto::calendar_remote
