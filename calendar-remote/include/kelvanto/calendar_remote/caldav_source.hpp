#pragma once

// The calendars and events of a CalDAV server as a calendar source. Every operation talks to the
// server afresh (up to 30 s per request: three for the listing, one per calendar for events) and
// never fails toward the caller: failures are logged as warnings under
// `kelvanto_calendar_remote::caldav` and give fewer results.

#include <string>

#include "kelvanto/calendar/calendar_source.hpp"
#include "kelvanto/calendar_remote/caldav_client.hpp"

namespace kelvanto::calendar_remote {

inline constexpr std::string_view kCalDavLogTarget = "kelvanto_calendar_remote::caldav";

// The bodies the source and the connect probe send.
extern const std::string_view kPrincipalQuery;
extern const std::string_view kHomeQuery;
extern const std::string_view kListingQuery;
std::string events_query(base::UtcInstant start, base::UtcInstant end);
// "%Y%m%dT%H%M%SZ", fractions dropped.
std::string caldav_time_text(base::UtcInstant instant);

class CalDavSource final : public calendar::CalendarSource {
 public:
  explicit CalDavSource(CalDavClient client) : client_(std::move(client)) {}

  calendar::CalendarAccess authorization_status() override { return calendar::CalendarAccess::Granted; }
  calendar::CalendarAccess request_access() override { return calendar::CalendarAccess::Granted; }
  // Discovery from the server root: principal, calendar home, then its calendar collections.
  std::vector<calendar::CalendarInfo> list_calendars() override;
  // One calendar-query REPORT per calendar, in the given order; each event's calendar id is the
  // identifier as passed in.
  std::vector<calendar::CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                                      std::span<const std::string> calendar_ids) override;

 private:
  CalDavClient client_;
};

}  // namespace kelvanto::calendar_remote
