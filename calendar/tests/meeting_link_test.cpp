/*
 * Runs a table of url, location and notes texts through extract_meeting_link and compares the
 * returned link and provider name with the expected ones. The rows first fix how a link is found
 * and cut out of one text, then which field wins. A link of a recognised provider is taken even
 * when an earlier field holds a plain link, and field order decides only between links of the same
 * kind.
 */
#include "kelvanto/calendar/meeting_link.hpp"

#include <gtest/gtest.h>

namespace kelvanto::calendar {
namespace {

struct LinkCase {
  const char* name;
  // nullopt is an absent field and "" a present but empty one; the first row uses both, and
  // neither may yield a link.
  std::optional<std::string> url, location, notes;
  // nullopt expects no link at all. A link whose provider is not recognised is still expected,
  // with its second member empty.
  std::optional<MeetingLink> expected;
};

TEST(MeetingLink, Cases) {
  const std::vector<LinkCase> cases{
      {"no link", "", "Room 4", "no link here", std::nullopt},
      {"upper-case scheme is not a link", std::nullopt, std::nullopt, "HTTPS://zoom.us/j/1", std::nullopt},
      {"glued to a word after a colon", std::nullopt, std::nullopt, "join:https://zoom.us/j/1",
       MeetingLink{"https://zoom.us/j/1", "Zoom"}},
      {"eight bytes are too short", std::nullopt, std::nullopt, "http://a", std::nullopt},
      {"nine bytes are enough", std::nullopt, std::nullopt, "http://ab",
       MeetingLink{"http://ab", std::nullopt}},
      {"bracket and full stop trimmed", std::nullopt, std::nullopt, "(see https://example.com/x).",
       MeetingLink{"https://example.com/x", std::nullopt}},
      {"ends at <, > and quotes", std::nullopt, std::nullopt, "<a href=\"https://meet.google.com/a-b\">",
       MeetingLink{"https://meet.google.com/a-b", "Google Meet"}},
      {"ends at Unicode white space", std::nullopt, std::nullopt, "https://teams.live.com/m/1\u00a0next",
       MeetingLink{"https://teams.live.com/m/1", "Microsoft Teams"}},
      {"host in the query counts", std::nullopt, std::nullopt, "https://redirect.example/?to=ZOOM.US/j/2",
       MeetingLink{"https://redirect.example/?to=ZOOM.US/j/2", "Zoom"}},
      {"provider in notes beats plain url", "https://example.com/event", std::nullopt,
       "https://meet.jit.si/room", MeetingLink{"https://meet.jit.si/room", "Jitsi Meet"}},
      {"provider in url beats location", "https://webex.com/m/1", "https://zoom.us/j/1", std::nullopt,
       MeetingLink{"https://webex.com/m/1", "Webex"}},
      {"first provider link of a field wins", std::nullopt, std::nullopt,
       "https://whereby.com/r then https://zoom.us/j/1", MeetingLink{"https://whereby.com/r", "Whereby"}},
      {"plain links only: the first one", "https://a.example/1", std::nullopt, "https://b.example/2",
       MeetingLink{"https://a.example/1", std::nullopt}},
      {"http without scheme separator skipped", std::nullopt, std::nullopt, "httpx https://chime.aws/1",
       MeetingLink{"https://chime.aws/1", "Amazon Chime"}},
      {"a short link does not stop the search", std::nullopt, std::nullopt,
       "http://a http://gotomeeting.com/j", MeetingLink{"http://gotomeeting.com/j", "GoToMeeting"}},
  };
  for (const LinkCase& c : cases) {
    // A fresh event for each row, so a field set by one row cannot supply the link of the next.
    CalendarEvent event;
    event.url = c.url;
    event.location = c.location;
    event.notes = c.notes;
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(extract_meeting_link(event), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvanto::calendar
