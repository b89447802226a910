// iCalendar text through the event reader, plain and with series expanded over a month: events
// each with the calendar id asked for, within the reader's bounds, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvanto/calendar_remote/ical_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace remote = kelvanto::calendar_remote;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& event : remote::read_ical_events(text, "c")) {
    if (event.calendar_id != "c") std::abort();
  }
  const remote::IcalRange range{{1767225600, 0}, {1769904000, 0}};  // January 2026
  const auto expanded = remote::read_ical_events(text, "c", range);
  for (const auto& event : expanded) {
    if (event.calendar_id != "c") std::abort();
  }
  return 0;
}
