#pragma once

// The system calendar source: the user's desktop calendars through the store backend.

#include <chrono>
#include <memory>

#include "kelvanto/calendar/calendar_source.hpp"
#include "kelvanto/calendar/system_calendar_backend.hpp"

namespace kelvanto::calendar {

// The variable that swaps in the fake store for tests: the path of its JSON description.
inline constexpr const char* kTestCalendarStoreVariable = "KELVANTO_TEST_CALENDAR_STORE";

inline constexpr std::chrono::seconds kAccessRequestWait{120};

class SystemCalendarStore final : public CalendarSource {
 public:
  explicit SystemCalendarStore(std::unique_ptr<SystemCalendarBackend> backend,
                               std::chrono::milliseconds request_wait = kAccessRequestWait);

  CalendarAccess authorization_status() override;
  // Waits for the store's answer at most `request_wait`, then reads the status again; the
  // answer itself is not used.
  CalendarAccess request_access() override;
  std::vector<CalendarInfo> list_calendars() override;
  std::vector<CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                            std::span<const std::string> calendar_ids) override;

 private:
  std::unique_ptr<SystemCalendarBackend> backend_;
  std::chrono::milliseconds request_wait_;
};

// The store's status code as an access state: 3 granted, 0 not determined, anything else denied.
CalendarAccess access_from_status(int status);

// Seconds since the epoch as an instant: whole seconds truncated toward zero, a negative
// fraction counted as zero; a value no instant holds becomes `now`.
base::UtcInstant instant_from_seconds(double seconds, base::UtcInstant now);

// The store's event as a `CalendarEvent`: empty location, notes and url absent, blank attendee
// names left out (others untrimmed).
CalendarEvent event_from_raw(RawCalendarEvent raw, base::UtcInstant now);

// The fake store when KELVANTO_TEST_CALENDAR_STORE is set, otherwise evolution-data-server.
std::unique_ptr<CalendarSource> make_system_calendar_store();

}  // namespace kelvanto::calendar
