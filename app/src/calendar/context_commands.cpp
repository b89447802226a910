// The meeting under way now, a note's meeting on request, and forgetting every note's calendar data.
#include "../notes/note_access.hpp"
#include "calendar_families.hpp"
#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::app::calendar {
namespace {

// Matching switched off, missing access and no current event all give the same empty enrichment,
// not an error; only an unavailable state fails.
CommandReply calendar_context_for_now(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  // A copy, so the settings store is not needed while the calendar is asked.
  const settings::Settings copy = (**state).settings_store->snapshot();
  if (calendar_matching_off(copy.calendar)) return enrichment_json({});
  SelectedCalendarSource selected = remote_calendar_source(copy.calendar);
  if (selected.source->authorization_status() != kelvanto::calendar::CalendarAccess::Granted) {
    return enrichment_json({});
  }
  auto event = selected.source->event_at(base::system_clock().now_utc(), selected.calendar_ids);
  if (!event) return enrichment_json({});
  // `applied` is true here although no note is written; it says that an event was found.
  return enrichment_json({kelvanto::calendar::CalendarContext::from_event(*event, selected.label),
                          kelvanto::calendar::extract_meeting_link(*event), true});
}

// A note without a matching event is a normal reply. Errors are kept for a bad argument, an
// unavailable state or vault, and a failed index read or note write.
CommandReply enrich_note_from_calendar(CommandContext& context) {
  auto id = context.args().required_string("noteId");
  if (!id) return std::unexpected(id.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  const settings::Settings copy = (**state).settings_store->snapshot();
  auto vault = notes::current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto enrichment = match_note_to_calendar(copy, **vault, *id);
  if (!enrichment) return std::unexpected(enrichment.error());
  return enrichment_json(*enrichment);
}

// Clears the calendar data in the vault only. The connection record and the keychain stay, unlike
// in `calendar_remote_disconnect`, which clears the same data as one of its steps.
CommandReply forget_calendar_data(CommandContext& context) {
  auto vault = notes::current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto cleared = vault::clear_calendar_everywhere(**vault);
  if (!cleared) return notes::failed(cleared.error());
  return nlohmann::ordered_json(*cleared);
}

}  // namespace

Added add_context_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       // The two that may ask a remote host run on threads of their own, not the command workers.
       {CommandSpec{"calendar_context_for_now", CommandMode::blocking, calendar_context_for_now},
        CommandSpec{"enrich_note_from_calendar", CommandMode::blocking, enrich_note_from_calendar},
        CommandSpec{"forget_calendar_data", CommandMode::task, forget_calendar_data}}) {
    // The first refused spec ends the registration; those added before it are not taken back here.
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::calendar
