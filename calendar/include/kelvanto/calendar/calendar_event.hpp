#pragma once

// What every calendar source reports, and the summary of a matched meeting that goes into a note.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::calendar {

// One event as a source reports it. Texts are as the source gives them, not trimmed.
struct CalendarEvent {
  std::string title;
  std::vector<std::string> attendees;  // participants with a usable name, in the source's order
  std::string calendar_id;             // empty when the source does not say
  std::optional<std::string> location;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  base::UtcInstant start;
  base::UtcInstant end;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

// One calendar a source offers; `id` is what the settings' selection lists keep.
struct CalendarInfo {
  std::string id;
  std::string title;

  friend bool operator==(const CalendarInfo&, const CalendarInfo&) = default;
};

// Whether events may be read. Only `Granted` lets a caller read.
enum class CalendarAccess { Unsupported, NotDetermined, Denied, Granted };

// "unsupported", "not_determined", "denied", "granted".
std::string_view serialized_name(CalendarAccess access);

// The matched meeting as a note keeps it: title and attendee names trimmed of Unicode white
// space, blank attendees dropped, and the label of the source that supplied the event.
struct CalendarContext {
  std::string title;
  std::vector<std::string> attendees;
  std::string source;

  static CalendarContext from_event(const CalendarEvent& event, std::string_view source_label);

  friend bool operator==(const CalendarContext&, const CalendarContext&) = default;
};

}  // namespace kelvanto::calendar
