// An event's url, location and notes (the input split at its first two NUL bytes) through the
// meeting-link finder. An input whose first byte is odd is also tiled to a megabyte of notes, so a
// search that is not linear shows up as a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvanto/calendar/meeting_link.hpp"

namespace {

void check(const kelvanto::calendar::CalendarEvent& event) {
  const auto link = kelvanto::calendar::extract_meeting_link(event);
  if (!link) return;
  const bool inside = (event.url && event.url->find(link->url) != std::string::npos) ||
                      (event.location && event.location->find(link->url) != std::string::npos) ||
                      (event.notes && event.notes->find(link->url) != std::string::npos);
  if (!inside || link->url.size() < 9 || !link->url.starts_with("http")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kelvanto::calendar::CalendarEvent event;
  const auto first = input.find('\0');
  const auto second = first == std::string_view::npos ? first : input.find('\0', first + 1);
  if (second != std::string_view::npos) {
    event.url = std::string(input.substr(0, first));
    event.location = std::string(input.substr(first + 1, second - first - 1));
    event.notes = std::string(input.substr(second + 1));
  } else {
    event.notes = std::string(input);
  }
  check(event);

  if (size > 0 && (data[0] & 1) != 0) {
    kelvanto::calendar::CalendarEvent big;
    std::string notes;
    notes.reserve(1 << 20);
    while (notes.size() < (1 << 20)) notes.append(input);
    big.notes = std::move(notes);
    check(big);
  }
  return 0;
}
