/*
 * Picks the event under way at an instant from a one-second read, filtered again here.
 */
#include "kelvanto/calendar/calendar_source.hpp"

#include <algorithm>

namespace kelvanto::calendar {

std::optional<CalendarEvent> CalendarSource::event_at(base::UtcInstant at,
                                                      std::span<const std::string> calendar_ids) {
  const base::UtcInstant window_end{at.seconds + 1, at.nanos};
  return event_in_progress(events_between(at, window_end, calendar_ids), at);
}

std::optional<CalendarEvent> event_in_progress(std::vector<CalendarEvent> events, base::UtcInstant at) {
  // The end is exclusive: of two events meeting at 10:30, only the later one is in progress then.
  std::erase_if(events, [&](const CalendarEvent& e) { return !(e.start <= at && at < e.end); });
  if (events.empty()) return std::nullopt;
  std::ranges::stable_sort(events, {}, &CalendarEvent::start);
  return std::move(events.back());
}

}  // namespace kelvanto::calendar
