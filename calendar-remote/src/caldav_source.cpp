/*
 * Lists the calendars of a CalDAV account and reads their events. Listing walks from the server
 * root to the current user's principal, from there to the calendar home, and then to the home's
 * direct children, whose resolved URLs are returned with their titles. Event reads take such URLs
 * back as calendar ids, send one REPORT for each and turn the calendar data in the replies into
 * events. The helpers pass errors up; the two CalDavSource methods log them as warnings and return
 * fewer results.
 */
#include "kelvanto/calendar_remote/caldav_source.hpp"

#include <fmt/format.h>

#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/calendar_remote/ical_events.hpp"
#include "kelvanto/calendar_remote/multistatus.hpp"

namespace kelvanto::calendar_remote {

const std::string_view kPrincipalQuery =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:current-user-principal/></D:prop></D:propfind>";
// The second namespace is needed because calendar-home-set belongs to CalDAV, not to plain WebDAV.
const std::string_view kHomeQuery =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><C:calendar-home-set/>"
    "</D:prop></D:propfind>";
const std::string_view kListingQuery =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:displayname/></D:prop></D:propfind>";

namespace {

using calendar::CalendarEvent;
using calendar::CalendarInfo;

// Folds request and parse failures into one error. list_calendars does these two steps itself so
// that it can log them with different messages.
std::expected<std::vector<MultistatusResponse>, CalendarRemoteError> propfind(const CalDavClient& client,
                                                                              std::string_view href,
                                                                              std::string_view depth,
                                                                              std::string_view body) {
  auto reply = caldav_request(client, DavMethod::Propfind, href, depth, body);
  if (!reply) return std::unexpected(reply.error());
  return parse_multistatus(*reply);
}

std::expected<std::string, CalendarRemoteError> discover_home(const CalDavClient& client) {
  // The origin text has no path, so resolve_href adds "/" and the first request goes to the server
  // root.
  auto principal_replies = propfind(client, caldav_origin_text(client.origin), "0", kPrincipalQuery);
  if (!principal_replies) return std::unexpected(principal_replies.error());
  // Points into principal_replies, which must therefore outlive the second request.
  const std::string* principal = nullptr;
  for (const auto& response : *principal_replies) {
    if (response.principal_href) {
      principal = &*response.principal_href;
      break;
    }
  }
  if (!principal)
    return std::unexpected(CalendarRemoteError::unexpected("no current-user-principal in response"));
  auto home_replies = propfind(client, *principal, "0", kHomeQuery);
  if (!home_replies) return std::unexpected(home_replies.error());
  for (const auto& response : *home_replies) {
    // The first home set found decides: if its href is refused, that error is returned and later
    // responses are not tried.
    if (response.home_set_href) return resolve_href(client.origin, *response.home_set_href);
  }
  return std::unexpected(CalendarRemoteError::unexpected("no calendar-home-set in response"));
}

std::string title_from_url(const std::string& url) {
  std::string_view rest = url;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  return segment.empty() ? url : std::string(segment);
}

}  // namespace

// The UTC form of iCalendar, zero-padded without separators: 5 March 2024, 09:07:00 gives
// "20240305T090700Z".
std::string caldav_time_text(base::UtcInstant instant) {
  const base::CivilDateTime civil = base::to_civil(instant);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", civil.date.year, civil.date.month, civil.date.day,
                     civil.hour, civil.minute, civil.second);
}

// The range appears twice for two purposes: the time-range filter selects the objects that overlap
// it, and expand asks the server to replace a recurring event by its single instances within it.
// The inserted times consist of digits, "T" and "Z", so they need no XML escaping.
std::string events_query(base::UtcInstant start, base::UtcInstant end) {
  const std::string from = caldav_time_text(start);
  const std::string to = caldav_time_text(end);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <D:prop><C:calendar-data><C:expand start=\"" +
         from + "\" end=\"" + to +
         "\"/></C:calendar-data></D:prop>\n"
         "  <C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">\n"
         "    <C:time-range start=\"" +
         from + "\" end=\"" + to +
         "\"/>\n"
         "  </C:comp-filter></C:comp-filter></C:filter>\n"
         "</C:calendar-query>";
}

std::vector<CalendarInfo> CalDavSource::list_calendars() {
  auto home = discover_home(client_);
  if (!home) {
    base::log::warn(kCalDavLogTarget, "caldav: calendar-home discovery failed: {}", home.error().message());
    return {};
  }
  // Depth "1" asks for the home and its direct children, so calendars nested deeper are not found.
  auto reply = caldav_request(client_, DavMethod::Propfind, *home, "1", kListingQuery);
  if (!reply) {
    base::log::warn(kCalDavLogTarget, "caldav: calendar enumeration failed: {}", reply.error().message());
    return {};
  }
  auto responses = parse_multistatus(*reply);
  if (!responses) {
    base::log::warn(kCalDavLogTarget, "caldav: calendar list parse failed: {}", responses.error().message());
    return {};
  }
  std::vector<CalendarInfo> calendars;
  for (const auto& response : *responses) {
    // The home itself and other plain collections also appear in the reply and are dropped here.
    // An exact comparison is enough because the parser lower-cases the type names.
    if (std::find(response.resource_types.begin(), response.resource_types.end(), "calendar") ==
            response.resource_types.end() ||
        !response.href) {
      continue;
    }
    auto url = resolve_href(client_.origin, *response.href);
    // An href that does not resolve, for instance one on another host, loses only its own
    // calendar, without a warning.
    if (!url) continue;
    // The title must be made before the push below moves the URL away, as it may be derived from
    // it.
    std::string title = response.display_name && !base::unicode::is_blank(*response.display_name)
                            ? *response.display_name
                            : title_from_url(*url);
    calendars.push_back({std::move(*url), std::move(title)});
  }
  return calendars;
}

// Events come in the order of the ids, then of the replies, neither sorted nor merged, so an id
// given twice is read twice. An empty id list sends no request.
std::vector<CalendarEvent> CalDavSource::events_between(base::UtcInstant start, base::UtcInstant end,
                                                        std::span<const std::string> calendar_ids) {
  std::vector<CalendarEvent> events;
  if (calendar_ids.empty()) return events;
  const std::string body = events_query(start, end);
  for (const std::string& id : calendar_ids) {
    // The id passes through resolve_href like any href, so one from a different origin is logged
    // and skipped below.
    auto reply = caldav_request(client_, DavMethod::Report, id, "1", body);
    // Carries a failed request over into the type of the parse result, so that the single check
    // below covers both failures.
    auto responses = reply ? parse_multistatus(*reply)
                           : std::expected<std::vector<MultistatusResponse>, CalendarRemoteError>(
                                 std::unexpect, reply.error());
    if (!responses) {
      base::log::warn(kCalDavLogTarget, "caldav: events read failed for a calendar: {}",
                      responses.error().message());
      // One failing calendar does not stop the rest; events already gathered are kept.
      continue;
    }
    for (const auto& response : *responses) {
      if (!response.calendar_data) continue;
      // One response may yield several events or none; the id is passed along to tell the reader
      // which calendar they belong to.
      auto read = read_ical_events(*response.calendar_data, id, IcalRange{start, end});
      events.insert(events.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
  }
  return events;
}

}  // namespace kelvanto::calendar_remote
