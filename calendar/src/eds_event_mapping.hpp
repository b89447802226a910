#pragma once

// One instance of an evolution-data-server event as the store's raw event.

#include <libecal/libecal.h>

#include <string>

#include "kelvanto/calendar/system_calendar_backend.hpp"

namespace kelvanto::calendar {

// SUMMARY, LOCATION, DESCRIPTION, URL and each ATTENDEE's CN (no CN: no name). Times in a zone
// are read in it; floating times and dates in `local`.
RawCalendarEvent raw_event_from_component(ICalComponent* component, ICalTime* start, ICalTime* end,
                                          ICalTimezone* local, std::string calendar_id);

// The local zone: TZ when it names a zone, else the system's; nothing (UTC) when neither is known.
ICalTimezone* local_timezone();

}  // namespace kelvanto::calendar
