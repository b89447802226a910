#pragma once

// The interface every calendar source implements: the system calendar store here, the remote
// calendars beside it. A source is built for one piece of work (a command, an enrichment run),
// used by one thread at a time and then destroyed. Its operations never fail toward the caller:
// a source logs its own failures and answers with less (empty lists, no event).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/calendar/calendar_event.hpp"

namespace kelvanto::calendar {

class CalendarSource {
 public:
  virtual ~CalendarSource() = default;

  // The current access state, without asking the user.
  virtual CalendarAccess authorization_status() = 0;
  // Asks the user where the source needs permission (may block for a bounded time) and returns
  // the state afterwards.
  virtual CalendarAccess request_access() = 0;
  // Every calendar the source offers, in its order; empty when access is not granted.
  virtual std::vector<CalendarInfo> list_calendars() = 0;
  // The events of the listed calendars that overlap [start, end], in no particular order. An
  // empty `calendar_ids` reads nothing.
  virtual std::vector<CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                                    std::span<const std::string> calendar_ids) = 0;

  // The event under way at `at`, by the one rule all sources share (`event_in_progress`) over
  // the events of the second that starts at `at`.
  std::optional<CalendarEvent> event_at(base::UtcInstant at, std::span<const std::string> calendar_ids);
};

// Of the events with start <= at < end, the one with the latest start; among equal starts the
// one listed last. None when no event contains `at`.
std::optional<CalendarEvent> event_in_progress(std::vector<CalendarEvent> events, base::UtcInstant at);

}  // namespace kelvanto::calendar
