// A CalDAV reply body through the multistatus reader: records or the malformed message, never a
// crash; every record's calendar data then goes through the iCalendar reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvanto/calendar_remote/ical_events.hpp"
#include "kelvanto/calendar_remote/multistatus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto responses = kelvanto::calendar_remote::parse_multistatus(body);
  if (!responses) {
    if (!responses.error().message().starts_with(
            "unexpected response from calendar provider: malformed CalDAV XML: "))
      std::abort();
    return 0;
  }
  for (const auto& response : *responses) {
    if (response.calendar_data)
      (void)kelvanto::calendar_remote::read_ical_events(*response.calendar_data, "c");
  }
  return 0;
}
