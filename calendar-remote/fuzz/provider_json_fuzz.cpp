// A Microsoft Graph or Google Calendar events reply (the first byte picks which) mapped to
// events: at most 50, each with the calendar id asked for, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvanto/calendar_remote/provider_sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace remote = kelvanto::calendar_remote;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string id = "cal";
  auto events = data[0] & 1 ? remote::read_google_events(body, id) : remote::read_graph_events(body, id);
  if (!events) return 0;
  if (events->size() > 50) std::abort();
  for (const auto& event : *events) {
    if (event.calendar_id != id) std::abort();
  }
  (void)remote::graph_time(body);
  return 0;
}
