/*
 * Puts access checks, a bounded permission wait and event conversion in front of a store backend.
 * Both reads go through `authorization_status()` and return an empty list, not an error, when
 * access is not granted. `events_between()` narrows the ids to calendars the backend lists before
 * it asks for events. The factory at the end chooses the backend from the environment.
 */
#include "kelvanto/calendar/system_calendar_store.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants the rest of the program writes.
constexpr double kFirstSecond = -62167219200.0;
constexpr double kLastSecond = 253402300799.0;

std::optional<std::string> unless_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The answer of one access request; the handler may outlive the wait.
struct RequestAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  // Guarded by `mutex`. The flag covers an answer that arrives before the wait begins, and
  // spurious wakeups.
  bool done = false;
};

}  // namespace

CalendarAccess access_from_status(int status) {
  if (status == kStoreStatusFullAccess) return CalendarAccess::Granted;
  if (status == kStoreStatusNotDetermined) return CalendarAccess::NotDetermined;
  return CalendarAccess::Denied;
}

base::UtcInstant instant_from_seconds(double seconds, base::UtcInstant now) {
  // Must precede the cast below, since converting a double outside the integer's range is
  // undefined. NaN would pass both comparisons, hence the `isfinite` test.
  if (!std::isfinite(seconds) || seconds < kFirstSecond || seconds > kLastSecond) return now;
  const double whole = std::trunc(seconds);
  const double fraction = seconds - whole;
  std::uint32_t nanos = 0;
  // 1.5 gives 1 s and 500,000,000 ns; -1.5 gives -1 s and 0 ns, because its fraction is -0.5.
  if (fraction > 0) nanos = std::min<std::uint32_t>(static_cast<std::uint32_t>(fraction * 1e9), 999'999'999);
  return base::UtcInstant{static_cast<std::int64_t>(whole), nanos};
}

CalendarEvent event_from_raw(RawCalendarEvent raw, base::UtcInstant now) {
  CalendarEvent event;
  event.title = std::move(raw.title);
  event.location = unless_empty(std::move(raw.location));
  event.notes = unless_empty(std::move(raw.notes));
  event.url = unless_empty(std::move(raw.url));
  event.start = instant_from_seconds(raw.start_seconds, now);
  event.end = instant_from_seconds(raw.end_seconds, now);
  event.calendar_id = std::move(raw.calendar_id).value_or("");
  for (auto& name : raw.attendee_names) {
    if (name && !base::unicode::is_blank(*name)) event.attendees.push_back(std::move(*name));
  }
  return event;
}

SystemCalendarStore::SystemCalendarStore(std::unique_ptr<SystemCalendarBackend> backend,
                                         std::chrono::milliseconds request_wait)
    : backend_(std::move(backend)), request_wait_(request_wait) {}

CalendarAccess SystemCalendarStore::authorization_status() {
  // Availability comes first because no status code maps to `Unsupported`.
  if (!backend_->available()) return CalendarAccess::Unsupported;
  return access_from_status(backend_->authorization_status());
}

CalendarAccess SystemCalendarStore::request_access() {
  if (!backend_->available()) return CalendarAccess::Unsupported;
  auto answer = std::make_shared<RequestAnswer>();
  // The handler holds its own reference to the answer, so a late call still finds a live mutex.
  backend_->request_full_access([answer](bool) {
    std::lock_guard lock(answer->mutex);
    answer->done = true;
    answer->answered.notify_all();
  });
  {
    // Locked only after the request is made: a backend may call the handler on this thread before
    // returning, and it needs the mutex. The wait then ends at once.
    std::unique_lock lock(answer->mutex);
    answer->answered.wait_for(lock, request_wait_, [&] { return answer->done; });
  }
  return authorization_status();
}

std::vector<CalendarInfo> SystemCalendarStore::list_calendars() {
  if (authorization_status() != CalendarAccess::Granted) return {};
  return backend_->calendars();
}

std::vector<CalendarEvent> SystemCalendarStore::events_between(base::UtcInstant start, base::UtcInstant end,
                                                               std::span<const std::string> calendar_ids) {
  // Tested before the backend is touched, so an empty selection costs no store call.
  if (calendar_ids.empty()) return {};
  if (authorization_status() != CalendarAccess::Granted) return {};
  std::vector<std::string> kept;
  for (CalendarInfo& calendar : backend_->calendars()) {
    // Ids the store does not list are dropped, and the rest follow the store's order.
    if (std::ranges::find(calendar_ids, calendar.id) != calendar_ids.end())
      kept.push_back(std::move(calendar.id));
  }
  if (kept.empty()) return {};
  // Near 1.77e9 a double resolves about 0.24 microseconds, so the last digits of `nanos` are
  // rounded.
  const auto seconds = [](base::UtcInstant t) { return static_cast<double>(t.seconds) + t.nanos / 1e9; };
  // Read once, so all events of one call share the same fallback instant.
  const base::UtcInstant now = base::system_clock().now_utc();
  std::vector<CalendarEvent> events;
  for (RawCalendarEvent& raw : backend_->events(seconds(start), seconds(end), kept)) {
    events.push_back(event_from_raw(std::move(raw), now));
  }
  return events;
}

std::unique_ptr<CalendarSource> make_system_calendar_store() {
  const char* fake = std::getenv(kTestCalendarStoreVariable);
  // An empty variable counts as unset.
  if (fake != nullptr && *fake != '\0') {
    return std::make_unique<SystemCalendarStore>(make_fake_calendar_backend(fake));
  }
  return std::make_unique<SystemCalendarStore>(make_eds_calendar_backend());
}

}  // namespace kelvanto::calendar
