#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/calendar/system_calendar_store.hpp"
#include "kelvanto/platform/managed_policy.hpp"

namespace kelvanto::app::calendar {

SelectedCalendarSource remote_calendar_source(const settings::CalendarSettings& calendar) {
  // No remote provider can be set up yet, so a connected remote calendar falls back like one
  // whose credentials are gone: the system store with the local selection.
  return SelectedCalendarSource{calendar.calendar_ids, kelvanto::calendar::make_system_calendar_store(),
                                kSystemCalendarLabel};
}

bool calendar_matching_off(const settings::CalendarSettings& calendar) {
  return platform::load_managed_policy().disable_calendar_integration || !calendar.enabled;
}

}  // namespace kelvanto::app::calendar
