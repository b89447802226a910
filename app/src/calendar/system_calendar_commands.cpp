// The system calendar store's access and calendars, and the calendar switches of the settings.
// Under the administrator's policy nothing is asked of the store and nothing is stored.
#include "calendar_families.hpp"
#include "kelvanto/app/settings/commands.hpp"
#include "kelvanto/calendar/system_calendar_store.hpp"
#include "kelvanto/platform/managed_policy.hpp"

namespace kelvanto::app::calendar {
namespace {

using Json = nlohmann::ordered_json;
using kelvanto::calendar::CalendarAccess;

bool policy_disables_calendars() {
  return platform::load_managed_policy().disable_calendar_integration;
}

CommandReply access_reply(CalendarAccess access) {
  return Json(std::string(kelvanto::calendar::serialized_name(access)));
}

CommandReply calendar_permission(CommandContext&) {
  if (policy_disables_calendars()) return access_reply(CalendarAccess::Denied);
  return access_reply(kelvanto::calendar::make_system_calendar_store()->authorization_status());
}

CommandReply request_calendar_access(CommandContext&) {
  if (policy_disables_calendars()) return access_reply(CalendarAccess::Denied);
  return access_reply(kelvanto::calendar::make_system_calendar_store()->request_access());
}

CommandReply list_calendars(CommandContext&) {
  Json reply = Json::array();
  if (policy_disables_calendars()) return reply;
  for (const auto& calendar : kelvanto::calendar::make_system_calendar_store()->list_calendars()) {
    reply.push_back(Json{{"id", calendar.id}, {"title", calendar.title}});
  }
  return reply;
}

// The change applied and saved; under the policy the current settings read with matching off.
CommandReply change_calendar_settings(CommandContext& context,
                                      const std::function<void(settings::CalendarSettings&)>& change) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (policy_disables_calendars()) {
    settings::Settings copy = (**state).settings_store->snapshot();
    copy.calendar.enabled = false;
    return settings::settings_reply(copy);
  }
  return settings::settings_reply(
      (**state).settings_store->update([&](settings::Settings& s) { change(s.calendar); }));
}

CommandReply set_calendar_selection(CommandContext& context) {
  auto ids = context.args().required_string_list("calendarIds");
  if (!ids) return std::unexpected(ids.error());
  return change_calendar_settings(context, [&](settings::CalendarSettings& c) { c.calendar_ids = *ids; });
}

CommandReply set_calendar_enabled(CommandContext& context) {
  auto enabled = context.args().required_bool("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  return change_calendar_settings(context, [&](settings::CalendarSettings& c) { c.enabled = *enabled; });
}

}  // namespace

Added add_system_calendar_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       // The store's calls wait on its service: on threads of their own, not the command workers.
       {CommandSpec{"calendar_permission", CommandMode::blocking, calendar_permission},
        CommandSpec{"request_calendar_access", CommandMode::blocking, request_calendar_access},
        CommandSpec{"list_calendars", CommandMode::blocking, list_calendars},
        CommandSpec{"set_calendar_selection", CommandMode::task, set_calendar_selection},
        CommandSpec{"set_calendar_enabled", CommandMode::task, set_calendar_enabled}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::calendar
