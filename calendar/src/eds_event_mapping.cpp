/*
 * Copies one calendar component and its instance times into a raw event. The times come from the
 * caller because a recurring component has many instances. Text stays absent when the component
 * has none, except the title, which becomes empty.
 */
#include "eds_event_mapping.hpp"

#include <libecal/libecal.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace kelvanto::calendar {
namespace {

std::optional<std::string> text_of(const gchar* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// A missing time becomes 0, the epoch. Otherwise the zone is the time's own, then `local`, then
// UTC.
double seconds_of(ICalTime* time, ICalTimezone* local) {
  if (time == nullptr) return 0;
  // A date has no zone of its own to honour, so it means midnight in `local`: 5 January in Berlin
  // is 23:00 UTC on the 4th.
  ICalTimezone* zone = i_cal_time_is_date(time) ? nullptr : i_cal_time_get_timezone(time);
  if (zone == nullptr) zone = local;
  if (zone == nullptr) zone = i_cal_timezone_get_utc_timezone();
  return static_cast<double>(i_cal_time_as_timet_with_zone(time, zone));
}

std::optional<std::string> url_of(ICalComponent* component) {
  ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY);
  if (property == nullptr) return std::nullopt;
  // Copies the text before the property that holds it is released.
  auto url = text_of(i_cal_property_get_url(property));
  g_object_unref(property);
  return url;
}

std::vector<std::optional<std::string>> attendee_names(ICalComponent* component) {
  std::vector<std::optional<std::string>> names;
  for (ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY);
       property != nullptr;
       property = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY)) {
    ICalParameter* cn = i_cal_property_get_first_parameter(property, I_CAL_CN_PARAMETER);
    // An attendee without a CN still gets an entry, so the list has one element per ATTENDEE
    // property.
    names.push_back(cn ? text_of(i_cal_parameter_get_cn(cn)) : std::nullopt);
    if (cn) g_object_unref(cn);
    g_object_unref(property);
  }
  return names;
}

}  // namespace

RawCalendarEvent raw_event_from_component(ICalComponent* component, ICalTime* start, ICalTime* end,
                                          ICalTimezone* local, std::string calendar_id) {
  RawCalendarEvent raw;
  raw.title = text_of(i_cal_component_get_summary(component)).value_or("");
  raw.location = text_of(i_cal_component_get_location(component));
  raw.notes = text_of(i_cal_component_get_description(component));
  raw.url = url_of(component);
  raw.start_seconds = seconds_of(start, local);
  raw.end_seconds = seconds_of(end, local);
  raw.calendar_id = std::move(calendar_id);
  raw.attendee_names = attendee_names(component);
  return raw;
}

ICalTimezone* local_timezone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    // A leading colon is allowed in TZ, so ":Europe/Berlin" is looked up as "Europe/Berlin".
    const std::string_view name = *tz == ':' ? tz + 1 : tz;
    if (name == "UTC" || name == "Etc/UTC") return i_cal_timezone_get_utc_timezone();
    // A name the library does not know falls through to the system zone.
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(std::string(name).c_str())) return zone;
  }
  return e_cal_util_get_system_timezone();
}

}  // namespace kelvanto::calendar
