#pragma once

// Which calendar source serves a request, and the matching of a note to the meeting that was
// under way when its recording began. Log target `kelvanto_lib::calendar`.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/app/settings/settings.hpp"
#include "kelvanto/calendar/calendar_source.hpp"
#include "kelvanto/calendar/meeting_link.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::app::calendar {

// The labels notes keep as the calendar mapping's "source"; other subsystems match them exactly.
inline constexpr std::string_view kGoogleCalendarLabel = "Google Calendar";
inline constexpr std::string_view kOutlookCalendarLabel = "Outlook Calendar";
inline constexpr std::string_view kCalDavCalendarLabel = "CalDAV Calendar";
inline constexpr std::string_view kSystemCalendarLabel = "Local macOS calendars";

struct SelectedCalendarSource {
  std::vector<std::string> calendar_ids;  // the selection of the chosen source
  std::unique_ptr<kelvanto::calendar::CalendarSource> source;
  std::string_view label;
};

// One ready source for this call: the connected remote calendar when it can be set up, otherwise
// the system calendar store with the local selection. Never fails; nothing is cached.
SelectedCalendarSource remote_calendar_source(const settings::CalendarSettings& calendar);

struct CalendarEnrichment {
  std::optional<kelvanto::calendar::CalendarContext> context;
  std::optional<kelvanto::calendar::MeetingLink> meeting_link;
  bool applied = false;
};

// {"applied", "context": {"title", "attendees" (when any), "source"}, "meeting_link": {"url",
// "app" (when known)}}; absent members are left out.
nlohmann::ordered_json enrichment_json(const CalendarEnrichment& enrichment);

// Whether the administrator or the user has calendar matching off (policy read afresh).
bool calendar_matching_off(const settings::CalendarSettings& calendar);

// The meeting under way at the note's recording start, written into the note header as its
// calendar mapping (title, attendees, source; never the link). Only vault errors fail it, with
// their message; a missing permission, note or meeting answers `applied` false and writes nothing.
std::expected<CalendarEnrichment, std::string> match_note_to_calendar(const settings::Settings& settings,
                                                                      vault::Vault& vault,
                                                                      std::string_view note_id);

// `match_note_to_calendar` in the background for a finished note; only logs its outcome.
void calendar_enrichment_task(const settings::Settings& settings, const std::shared_ptr<vault::Vault>& vault,
                              const std::string& note_id);

}  // namespace kelvanto::app::calendar
