#pragma once

// The meeting link in an event's text: the first link that names a known meeting service, else
// the first link at all.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/calendar/calendar_event.hpp"

namespace kelvanto::calendar {

struct MeetingLink {
  std::string url;                 // as written, trailing punctuation removed
  std::optional<std::string> app;  // the service's display name, when recognised

  friend bool operator==(const MeetingLink&, const MeetingLink&) = default;
};

struct MeetingLinkProvider {
  std::string_view host;  // lower-case domain; a link containing it belongs to the service
  std::string_view name;
};

// Tried in this order; the first row whose host occurs in the lower-cased link decides.
inline constexpr std::array<MeetingLinkProvider, 9> kMeetingLinkProviderTable{{
    {"zoom.us", "Zoom"},
    {"meet.google.com", "Google Meet"},
    {"teams.microsoft.com", "Microsoft Teams"},
    {"teams.live.com", "Microsoft Teams"},
    {"webex.com", "Webex"},
    {"whereby.com", "Whereby"},
    {"meet.jit.si", "Jitsi Meet"},
    {"chime.aws", "Amazon Chime"},
    {"gotomeeting.com", "GoToMeeting"},
}};

// Looks in `url`, then `location`, then `notes`. One pass over each field: linear in its length.
std::optional<MeetingLink> extract_meeting_link(const CalendarEvent& event);

}  // namespace kelvanto::calendar
