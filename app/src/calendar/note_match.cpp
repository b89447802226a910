/*
 * Looks up the calendar event at a note's start time and writes its title, attendees and source
 * into the note. `match_note_to_calendar` does the work in order: settings, calendar access, index
 * row, event, then the write to the vault. Finding nothing gives an empty enrichment, while a
 * failed index read or write is an error. `enrichment_json` shapes the result for a command's
 * reply, and `calendar_enrichment_task` runs the same match but only logs how it ended.
 */
#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_reads.hpp"

namespace kelvanto::app::calendar {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::calendar";

namespace yaml = base::yaml;

yaml::Node calendar_mapping(const kelvanto::calendar::CalendarContext& context) {
  std::vector<yaml::Entry> entries;
  entries.push_back({yaml::Node::string("title"), yaml::Node::string(context.title)});
  // An empty attendee list is left out, here and in the JSON reply, so a reader has to take a
  // missing key as no attendees.
  if (!context.attendees.empty()) {
    std::vector<yaml::Node> names;
    for (const std::string& name : context.attendees) names.push_back(yaml::Node::string(name));
    entries.push_back({yaml::Node::string("attendees"), yaml::Node::sequence(std::move(names))});
  }
  entries.push_back({yaml::Node::string("source"), yaml::Node::string(context.source)});
  return yaml::Node::mapping(std::move(entries));
}

}  // namespace

// `applied` is written even when nothing matched; `context` and `meeting_link` appear only when
// they are set.
nlohmann::ordered_json enrichment_json(const CalendarEnrichment& enrichment) {
  nlohmann::ordered_json out;
  out["applied"] = enrichment.applied;
  if (enrichment.context) {
    nlohmann::ordered_json context;
    context["title"] = enrichment.context->title;
    if (!enrichment.context->attendees.empty()) context["attendees"] = enrichment.context->attendees;
    context["source"] = enrichment.context->source;
    out["context"] = std::move(context);
  }
  if (enrichment.meeting_link) {
    nlohmann::ordered_json link;
    link["url"] = enrichment.meeting_link->url;
    if (enrichment.meeting_link->app) link["app"] = *enrichment.meeting_link->app;
    out["meeting_link"] = std::move(link);
  }
  return out;
}

std::expected<CalendarEnrichment, std::string> match_note_to_calendar(const settings::Settings& settings,
                                                                      vault::Vault& vault,
                                                                      std::string_view note_id) {
  if (calendar_matching_off(settings.calendar)) return CalendarEnrichment{};
  SelectedCalendarSource selected = remote_calendar_source(settings.calendar);
  // Access is checked before the index is touched, so a calendar that cannot be read costs no
  // index lock.
  if (selected.source->authorization_status() != kelvanto::calendar::CalendarAccess::Granted) {
    return CalendarEnrichment{};
  }
  // The index lock is held for the row only; the calendar is asked without any lock.
  auto row = vault.lock_index()->get_note(note_id);
  // A failed query is an error, but an unknown note id, the inner test below, counts as no match.
  if (!row) return std::unexpected(row.error().message());
  if (!*row) return CalendarEnrichment{};
  auto event = selected.source->event_at((*row)->started_at, selected.calendar_ids);
  if (!event) return CalendarEnrichment{};

  auto context = kelvanto::calendar::CalendarContext::from_event(*event, selected.label);
  auto link = kelvanto::calendar::extract_meeting_link(*event);
  // The meeting link is returned to the caller but is not part of what the note gets. `context` is
  // still read here, so it may be moved into the result only afterwards.
  if (auto written = vault::set_note_calendar(vault, note_id, calendar_mapping(context), context.title);
      !written) {
    return std::unexpected(written.error().message());
  }
  return CalendarEnrichment{std::move(context), std::move(link), true};
}

// Has no result to return: a failed match shows up only as a warning in the log.
void calendar_enrichment_task(const settings::Settings& settings, const std::shared_ptr<vault::Vault>& vault,
                              const std::string& note_id) {
  const auto outcome = match_note_to_calendar(settings, *vault, note_id);
  if (!outcome) {
    base::log::warn(kTarget, "calendar: enrichment failed for note {}: {}", note_id, outcome.error());
  } else if (outcome->applied) {
    base::log::info(kTarget, "calendar: enriched note {}", note_id);
  } else {
    base::log::debug(kTarget, "calendar: no calendar enrichment for note {}", note_id);
  }
}

}  // namespace kelvanto::app::calendar
