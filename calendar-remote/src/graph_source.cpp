/*
 * Reads calendars and events from Microsoft Graph and maps them to the program's own types.
 * events_between fetches a calendar view for each id, asking for UTC times, and passes the body to
 * read_graph_events, whose map_event takes start and end through graph_time. The UTC request and
 * graph_time belong together, since the parser treats the text it gets as UTC. A calendar that
 * fails is logged and skipped, and the others still contribute.
 */
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr std::string_view kTarget = "kelvanto_calendar_remote::microsoft";
using base::json::Value;

// Checks that the value is an object first, so callers may pass a member that is JSON null or of
// another type and get a null pointer back.
const std::string* string_member(const Value& object, std::string_view key) {
  const Value* member = object.is_object() ? object.find(key) : nullptr;
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// Empty text counts as no digits; graph_time relies on this to refuse a fraction that is a lone
// dot.
bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads the dateTime text alone. The time zone member beside it isn't consulted, because
// events_between asks for UTC.
std::optional<base::UtcInstant> member_time(const Value& event, std::string_view key) {
  const Value* member = event.find(key);
  if (!member) return std::nullopt;
  const std::string* text = string_member(*member, "dateTime");
  return text ? graph_time(*text) : std::nullopt;
}

// An event needs both times to be kept. The remaining fields are optional and are left at their
// defaults when absent.
std::optional<calendar::CalendarEvent> map_event(const Value& element, const std::string& calendar_id) {
  if (!element.is_object()) return std::nullopt;
  if (const Value* cancelled = element.find("isCancelled");
      cancelled && cancelled->is_bool() && cancelled->as_bool())
    return std::nullopt;
  auto start = member_time(element, "start");
  auto end = member_time(element, "end");
  if (!start || !end) return std::nullopt;
  calendar::CalendarEvent event;
  event.start = *start;
  event.end = *end;
  event.calendar_id = calendar_id;
  if (const std::string* subject = string_member(element, "subject")) event.title = *subject;
  if (const Value* attendees = element.find("attendees"); attendees && attendees->is_array()) {
    for (const Value& attendee : attendees->as_array()) {
      if (const std::string* type = string_member(attendee, "type"); type && *type == "resource") continue;
      const Value* address = attendee.is_object() ? attendee.find("emailAddress") : nullptr;
      if (!address) continue;
      // Graph nests name and address one level down in emailAddress. The name is preferred, and an
      // attendee with neither is left out.
      if (const std::string* name = string_member(*address, "name")) {
        event.attendees.push_back(*name);
      } else if (const std::string* mail = string_member(*address, "address")) {
        event.attendees.push_back(*mail);
      }
    }
  }
  if (const Value* location = element.find("location")) {
    // Graph can send an empty display name for an event with no place, so empty text leaves the
    // location unset.
    if (const std::string* name = string_member(*location, "displayName"); name && !name->empty())
      event.location = *name;
  }
  if (const std::string* preview = string_member(element, "bodyPreview"); preview && !preview->empty())
    event.notes = *preview;
  const Value* meeting = element.find("onlineMeeting");
  // Links are tried from most to least direct: the join link, the older online meeting link, then
  // the event's web page. A null onlineMeeting passes through string_member as absent.
  if (const std::string* join = meeting ? string_member(*meeting, "joinUrl") : nullptr) {
    event.url = *join;
  } else if (const std::string* online = string_member(element, "onlineMeetingUrl")) {
    event.url = *online;
  } else if (const std::string* web = string_member(element, "webLink")) {
    event.url = *web;
  }
  return event;
}

}  // namespace

// Accepts "YYYY-MM-DDTHH:MM:SS" with an optional fraction and optional trailing Z, and reads it as
// UTC. A numeric offset such as "+02:00" is refused, because what follows the seconds must begin
// with a dot.
std::optional<base::UtcInstant> graph_time(std::string_view text) {
  while (text.ends_with('Z')) text.remove_suffix(1);
  // The length test has to come first, since the fixed positions are indexed right after it.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  // These are the offsets at which the fields begin: the year is four digits wide, the others two.
  for (std::size_t at : {0u, 5u, 8u, 11u, 14u, 17u}) {
    const std::size_t width = at == 0 ? 4 : 2;
    if (!digits(text.substr(at, width))) return std::nullopt;
  }
  std::uint32_t nanos = 0;
  std::string_view fraction = text.substr(19);
  if (!fraction.empty()) {
    if (fraction[0] != '.' || !digits(fraction.substr(1))) return std::nullopt;
    fraction.remove_prefix(1);
    // Scales the fraction to nine digits by padding with zeros or cutting off the excess:
    // ".1234567" gives 123,456,700 and ".5" gives 500,000,000. Nine digits fit in 32 bits.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // The checks above cover shape only; parse_rfc3339 decides whether the fields form a time. It
  // gets whole seconds with a Z, and the fraction is put back afterwards.
  auto whole = base::parse_rfc3339(std::string(text.substr(0, 19)) + "Z");
  if (!whole) return std::nullopt;
  whole->nanos = nanos;
  return *whole;
}

std::expected<std::vector<calendar::CalendarEvent>, CalendarRemoteError> read_graph_events(
    std::string_view body, const std::string& calendar_id) {
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(CalendarRemoteError::unexpected(value.error().to_string()));
  std::vector<calendar::CalendarEvent> events;
  const Value* list = value->is_object() ? value->find("value") : nullptr;
  if (!list || !list->is_array()) return events;
  for (const Value& element : list->as_array()) {
    // The limit counts events kept, so cancelled or unreadable elements don't use it up.
    if (events.size() == 50) break;
    if (auto event = map_event(element, calendar_id)) events.push_back(std::move(*event));
  }
  return events;
}

std::vector<calendar::CalendarInfo> GraphSource::list_calendars() {
  auto body = get_with_refresh(client_, base_ + "/me/calendars", {}, std::nullopt);
  if (!body) {
    base::log::warn(kTarget, "outlook calendar: calendars list failed: {}", body.error().message());
    return {};
  }
  auto value = base::json::parse(*body);
  if (!value || !value->is_object()) return {};
  const Value* list = value->find("value");
  if (!list || !list->is_array()) return {};
  std::vector<calendar::CalendarInfo> calendars;
  for (const Value& element : list->as_array()) {
    const std::string* id = string_member(element, "id");
    if (!id) continue;
    const std::string* name = string_member(element, "name");
    // A calendar without a name is shown by its id.
    calendars.push_back({*id, name ? *name : *id});
  }
  return calendars;
}

std::vector<calendar::CalendarEvent> GraphSource::events_between(base::UtcInstant start, base::UtcInstant end,
                                                                 std::span<const std::string> calendar_ids) {
  std::vector<calendar::CalendarEvent> events;
  for (const std::string& id : calendar_ids) {
    // The calendar view returns the occurrences of a series that fall in the window, so recurrence
    // needs no handling here. The Prefer header makes Graph write times in UTC, which graph_time
    // assumes; without it, times in another zone would be taken as UTC.
    auto body = get_with_refresh(client_, base_ + "/me/calendars/" + percent_encode(id) + "/calendarView",
                                 {{"startDateTime", base::format_rfc3339(start, base::UtcSuffix::plus_zero)},
                                  {"endDateTime", base::format_rfc3339(end, base::UtcSuffix::plus_zero)},
                                  {"$orderby", "start/dateTime"},
                                  {"$top", "50"}},
                                 std::pair<std::string, std::string>{"Prefer", "outlook.timezone=\"UTC\""});
    if (!body) {
      base::log::warn(kTarget, "outlook calendar: events read failed for a calendar: {}",
                      body.error().message());
      continue;
    }
    auto read = read_graph_events(*body, id);
    if (!read) {
      base::log::warn(kTarget, "outlook calendar: events read failed for a calendar: {}",
                      read.error().message());
      continue;
    }
    events.insert(events.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  return events;
}

}  // namespace kelvanto::calendar_remote
