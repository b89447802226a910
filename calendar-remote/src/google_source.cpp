/*
 * Turns Google Calendar responses into the program's own calendar lists and events, and revokes a
 * token on request. events_between makes one request per calendar id and hands each body to
 * read_google_events, which passes the array elements through map_event; that yields an event or
 * drops the element. Failures stay local: a calendar that can't be fetched or parsed is logged and
 * left out, so a caller can't tell a failed calendar from an empty one.
 */
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"
#include "kelvanto/calendar_remote/providers.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr std::string_view kTarget = "kelvanto_calendar_remote::google";
using base::json::Value;

// A missing key, a member that isn't a string and a value that isn't an object all give null, so
// callers treat the three alike. The pointer refers into the parsed JSON and must not outlive it.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* member = object.is_object() ? object.find(key) : nullptr;
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// A dateTime string wins over date. If it is there but doesn't parse, the result is empty; date
// isn't tried as a fallback.
std::optional<base::UtcInstant> google_time(const Value& event, std::string_view key) {
  const Value* member = event.find(key);
  if (!member || !member->is_object()) return std::nullopt;
  if (const std::string* text = string_member(*member, "dateTime")) {
    auto instant = base::parse_rfc3339(*text);
    if (!instant) return std::nullopt;
    return *instant;
  }
  if (const std::string* text = string_member(*member, "date")) {
    auto date = base::parse_ymd(*text);
    if (!date) return std::nullopt;
    // An all-day date becomes midnight UTC: 1970-01-02 is day 1, which gives 86,400 seconds.
    return base::UtcInstant{base::days_from_civil(*date) * 86'400, 0};
  }
  return std::nullopt;
}

// Requires a readable start and end; other members that are missing or of the wrong type leave
// their field at its default.
std::optional<calendar::CalendarEvent> map_event(const Value& element, const std::string& calendar_id) {
  if (!element.is_object()) return std::nullopt;
  if (const std::string* status = string_member(element, "status"); status && *status == "cancelled")
    return std::nullopt;
  auto start = google_time(element, "start");
  auto end = google_time(element, "end");
  if (!start || !end) return std::nullopt;
  calendar::CalendarEvent event;
  event.start = *start;
  event.end = *end;
  event.calendar_id = calendar_id;
  if (const std::string* summary = string_member(element, "summary")) event.title = *summary;
  if (const Value* attendees = element.find("attendees"); attendees && attendees->is_array()) {
    for (const Value& attendee : attendees->as_array()) {
      if (!attendee.is_object()) continue;
      // Rooms and equipment come in the same array as people, marked by a true resource flag, and
      // are kept out of the attendee list.
      if (const Value* resource = attendee.find("resource");
          resource && resource->is_bool() && resource->as_bool())
        continue;
      if (const std::string* name = string_member(attendee, "displayName")) {
        event.attendees.push_back(*name);
      } else if (const std::string* mail = string_member(attendee, "email")) {
        event.attendees.push_back(*mail);
      }
    }
  }
  if (const std::string* location = string_member(element, "location")) event.location = *location;
  if (const std::string* description = string_member(element, "description")) event.notes = *description;
  // The link to join the meeting is preferred; the event's web page stands in when there is none.
  if (const std::string* hangout = string_member(element, "hangoutLink")) {
    event.url = *hangout;
  } else if (const std::string* html = string_member(element, "htmlLink")) {
    event.url = *html;
  }
  return event;
}

}  // namespace

// Malformed JSON is an error, while well-formed JSON without an items array is an empty result.
std::expected<std::vector<calendar::CalendarEvent>, CalendarRemoteError> read_google_events(
    std::string_view body, const std::string& calendar_id) {
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(CalendarRemoteError::unexpected(value.error().to_string()));
  std::vector<calendar::CalendarEvent> events;
  const Value* items = value->is_object() ? value->find("items") : nullptr;
  if (!items || !items->is_array()) return events;
  std::size_t taken = 0;
  for (const Value& element : items->as_array()) {
    // Counts elements looked at, not events produced: with 3 cancelled entries among the first 50,
    // at most 47 events come back.
    if (taken++ == 50) break;
    if (auto event = map_event(element, calendar_id)) events.push_back(std::move(*event));
  }
  return events;
}

std::vector<calendar::CalendarInfo> GoogleSource::list_calendars() {
  auto body = get_with_refresh(client_, base_ + "/users/me/calendarList", {}, std::nullopt);
  if (!body) {
    base::log::warn(kTarget, "google calendar: calendarList failed: {}", body.error().message());
    return {};
  }
  auto value = base::json::parse(*body);
  if (!value || !value->is_object()) return {};
  const Value* items = value->find("items");
  if (!items || !items->is_array()) return {};
  std::vector<calendar::CalendarInfo> calendars;
  for (const Value& element : items->as_array()) {
    const std::string* id = string_member(element, "id");
    // The id is what events_between needs to ask for events, so an entry without one is of no use.
    if (!id) continue;
    // The user's own name for the calendar comes first, then its general name, then the id, so the
    // title falls back to something that identifies it.
    const std::string* title = string_member(element, "summaryOverride");
    if (!title) title = string_member(element, "summary");
    calendars.push_back({*id, title ? *title : *id});
  }
  return calendars;
}

std::vector<calendar::CalendarEvent> GoogleSource::events_between(base::UtcInstant start,
                                                                  base::UtcInstant end,
                                                                  std::span<const std::string> calendar_ids) {
  std::vector<calendar::CalendarEvent> events;
  for (const std::string& id : calendar_ids) {
    // The id becomes one path segment, so characters such as '#' or '/' must be encoded or they
    // would change the URL. Google expands recurring events into instances with singleEvents, and
    // accepts ordering by startTime only together with it.
    auto body = get_with_refresh(client_, base_ + "/calendars/" + percent_encode(id) + "/events",
                                 {{"timeMin", base::format_rfc3339(start, base::UtcSuffix::plus_zero)},
                                  {"timeMax", base::format_rfc3339(end, base::UtcSuffix::plus_zero)},
                                  {"singleEvents", "true"},
                                  {"orderBy", "startTime"},
                                  {"maxResults", "50"}},
                                 std::nullopt);
    if (!body) {
      base::log::warn(kTarget, "google calendar: events read failed for a calendar: {}",
                      body.error().message());
      continue;
    }
    auto read = read_google_events(*body, id);
    if (!read) {
      base::log::warn(kTarget, "google calendar: events read failed for a calendar: {}",
                      read.error().message());
      continue;
    }
    // Results follow the order of calendar_ids; the combined list isn't sorted by time across
    // calendars.
    events.insert(events.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  return events;
}

// Prefers the refresh token and falls back to the access token. The outcome is logged, not
// returned, so callers carry on whether or not it worked.
void revoke_google_token(const RemoteToken& token) {
  const auto provider = oauth_provider("google");
  auto http = RemoteHttp::create();
  // Starts out as a failure so that an HTTP client that can't be created reaches the same warning
  // below; otherwise the result of send replaces it.
  std::expected<std::string, CalendarRemoteError> sent =
      std::unexpected(http ? CalendarRemoteError{} : http.error());
  if (http) {
    platform::HttpRequest request;
    request.method = "POST";
    request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
    request.body = form_body({{"token", token.refresh_token ? *token.refresh_token : token.access_token}});
    sent = (*http)->send(provider->revoke_endpoint, request);
  }
  if (!sent)
    base::log::warn(kTarget, "google calendar: best-effort revoke failed: {}", sent.error().message());
}

}  // namespace kelvanto::calendar_remote
