#pragma once

// The operating system's calendar store, as the system calendar source sees it: raw answers that
// the source maps. On Linux it is evolution-data-server; tests use a fake read from a file.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/calendar/calendar_event.hpp"

namespace kelvanto::calendar {

// One event as the store gives it; empty texts are kept here and dropped by the source.
struct RawCalendarEvent {
  std::string title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  double start_seconds = 0;  // since the Unix epoch
  double end_seconds = 0;
  std::optional<std::string> calendar_id;
  std::vector<std::optional<std::string>> attendee_names;  // none: the participant has no name
};

// Access answers use the store codes: 0 not determined, 1 restricted, 2 denied, 3 full access,
// 4 write only.
inline constexpr int kStoreStatusNotDetermined = 0;
inline constexpr int kStoreStatusDenied = 2;
inline constexpr int kStoreStatusFullAccess = 3;

class SystemCalendarBackend {
 public:
  virtual ~SystemCalendarBackend() = default;

  // Whether the store can be used at all on this system.
  virtual bool available() = 0;
  virtual int authorization_status() = 0;
  // Asks for full access; `done` is called once with the answer, on any thread, or never.
  virtual void request_full_access(std::function<void(bool granted)> done) = 0;
  virtual std::vector<CalendarInfo> calendars() = 0;
  // The events of these calendars (identifiers the store listed) overlapping [start, end].
  virtual std::vector<RawCalendarEvent> events(double start_seconds, double end_seconds,
                                               std::span<const std::string> calendar_ids) = 0;
};

// evolution-data-server on the session bus: a registry and clients per call, every call bounded.
std::unique_ptr<SystemCalendarBackend> make_eds_calendar_backend();

// The store described by a JSON file (see fake_calendar_backend.cpp for its form). A file that
// cannot be read gives a store that is not available.
std::unique_ptr<SystemCalendarBackend> make_fake_calendar_backend(const std::string& path);

}  // namespace kelvanto::calendar
