/*
 * Turns access states into their text form and reduces a calendar event to trimmed strings.
 */
#include "kelvanto/calendar/calendar_event.hpp"

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar {

std::string_view serialized_name(CalendarAccess access) {
  switch (access) {
    case CalendarAccess::Unsupported:
      return "unsupported";
    case CalendarAccess::NotDetermined:
      return "not_determined";
    case CalendarAccess::Denied:
      return "denied";
    case CalendarAccess::Granted:
      return "granted";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unsupported";
}

CalendarContext CalendarContext::from_event(const CalendarEvent& event, std::string_view source_label) {
  CalendarContext context;
  context.title = std::string(base::unicode::trim(event.title));
  for (const std::string& name : event.attendees) {
    const std::string_view trimmed = base::unicode::trim(name);
    // Order and duplicates are kept; only names that trim to nothing are dropped.
    if (!trimmed.empty()) context.attendees.emplace_back(trimmed);
  }
  context.source = std::string(source_label);
  return context;
}

}  // namespace kelvanto::calendar
