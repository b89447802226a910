// The store of KELVANTO_TEST_CALENDAR_STORE, a JSON file:
//   {"os_major": 14, "status": 3, "request": "grant" | "deny" | "never",
//    "calendars": [{"id", "title"}],
//    "events": [{"title", "attendees": [name or null], "calendar_id", "location", "url", "notes",
//                "start", "end"}]}   (times in RFC 3339)
// The store is usable from os_major 14 on. An answered request sets the status to 3 ("grant") or
// 2 ("deny") for the rest of the process; "never" (or no "request") never answers.
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kelvanto/base/log.hpp"
#include "kelvanto/calendar/system_calendar_backend.hpp"

namespace kelvanto::calendar {
namespace {

constexpr std::string_view kTarget = "kelvanto_calendar::fake";

// Answers to access requests, keyed by store path, so a second backend on the same file sees what
// the first was granted. The mutex guards the map.
struct GrantedStatuses {
  std::mutex mutex;
  std::map<std::string, int> by_path;
};

// The static is built once, on first use, and shared by every fake backend in the process.
GrantedStatuses& granted_statuses() {
  static GrantedStatuses statuses;
  return statuses;
}

// A missing key, a null and a value of another type all read as absent. So does any key of a value
// that is not an object, because `find` then returns `end()`.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whole seconds plus the nanoseconds as a fraction: 250,000,000 ns adds 0.25. A missing or
// unparsable time gives 0, the epoch.
double seconds_of(const nlohmann::json& object, const char* key) {
  const auto text = optional_text(object, key);
  if (!text) return 0;
  const auto instant = base::parse_rfc3339(*text);
  if (!instant) return 0;
  return static_cast<double>(instant->seconds) + instant->nanos / 1e9;
}

class FakeCalendarBackend final : public SystemCalendarBackend {
 public:
  explicit FakeCalendarBackend(std::string path) : path_(std::move(path)) {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions off, bad JSON gives a discarded value, which fails the `is_object()` test
    // below.
    store_ = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!file || !store_.is_object()) {
      base::log::warn(kTarget, "calendar store {} is unreadable", path_);
      // An empty object lets the other methods run on their defaults; `os_major` then reads as 0,
      // so the store is unavailable.
      store_ = nlohmann::json::object();
    }
  }

  bool available() override { return store_.value("os_major", 0) >= 14; }

  int authorization_status() override {
    auto& statuses = granted_statuses();
    std::lock_guard lock(statuses.mutex);
    // A recorded answer outranks the file's status, which holds only until the first answered
    // request.
    if (const auto it = statuses.by_path.find(path_); it != statuses.by_path.end()) return it->second;
    return store_.value("status", kStoreStatusNotDetermined);
  }

  void request_full_access(std::function<void(bool)> done) override {
    const std::string request = store_.value("request", std::string("never"));
    // Returning without calling `done` leaves the request open, so the caller waits out its own
    // limit.
    if (request != "grant" && request != "deny") return;
    {
      // The status is stored before `done` runs, so a reader woken by the answer finds it. The
      // inner scope releases the lock first; otherwise a `done` that asked for the status would
      // lock the same mutex twice.
      auto& statuses = granted_statuses();
      std::lock_guard lock(statuses.mutex);
      statuses.by_path[path_] = request == "grant" ? kStoreStatusFullAccess : kStoreStatusDenied;
    }
    done(request == "grant");
  }

  std::vector<CalendarInfo> calendars() override {
    std::vector<CalendarInfo> out;
    for (const auto& calendar : store_.value("calendars", nlohmann::json::array())) {
      out.push_back(
          {optional_text(calendar, "id").value_or(""), optional_text(calendar, "title").value_or("")});
    }
    return out;
  }

  std::vector<RawCalendarEvent> events(double start_seconds, double end_seconds,
                                       std::span<const std::string> calendar_ids) override {
    std::vector<RawCalendarEvent> out;
    for (const auto& event : store_.value("events", nlohmann::json::array())) {
      RawCalendarEvent raw;
      raw.calendar_id = optional_text(event, "calendar_id");
      // An event without a calendar id belongs to no selection and is skipped, as is an entry that
      // is not an object.
      if (!raw.calendar_id || std::ranges::find(calendar_ids, *raw.calendar_id) == calendar_ids.end())
        continue;
      raw.start_seconds = seconds_of(event, "start");
      raw.end_seconds = seconds_of(event, "end");
      // Keeps events that overlap the range. For 10:00 to 11:00, one ending at 10:00 or starting
      // at 11:00 is left out.
      if (raw.start_seconds >= end_seconds || raw.end_seconds <= start_seconds) continue;
      raw.title = optional_text(event, "title").value_or("");
      raw.location = optional_text(event, "location");
      raw.url = optional_text(event, "url");
      raw.notes = optional_text(event, "notes");
      for (const auto& name : event.value("attendees", nlohmann::json::array())) {
        // Null names stay as empty optionals here; `event_from_raw` drops them.
        raw.attendee_names.push_back(name.is_string() ? std::optional(name.get<std::string>())
                                                      : std::nullopt);
      }
      out.push_back(std::move(raw));
    }
    return out;
  }

 private:
  std::string path_;
  nlohmann::json store_;
};

}  // namespace

std::unique_ptr<SystemCalendarBackend> make_fake_calendar_backend(const std::string& path) {
  return std::make_unique<FakeCalendarBackend>(path);
}

}  // namespace kelvanto::calendar
