// The one remote calendar: connecting (OAuth sign-in or a CalDAV account), its status, the
// selection of its calendars, their list, and disconnecting. The secret goes to the keychain,
// the connection record to the settings; neither the password nor a token reaches a reply.
#include "../notes/note_access.hpp"
#include "calendar_families.hpp"
#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/calendar_remote/caldav_source.hpp"
#include "kelvanto/calendar_remote/multistatus.hpp"
#include "kelvanto/calendar_remote/oauth_sign_in.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"
#include "kelvanto/platform/managed_policy.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::app::calendar {
namespace {

namespace remote = kelvanto::calendar_remote;
using Json = nlohmann::ordered_json;

constexpr std::string_view kManaged = "Calendar integration is managed by your organization.";

bool managed() {
  return platform::load_managed_policy().disable_calendar_integration;
}

std::unexpected<std::string> failed(const remote::CalendarRemoteError& error) {
  return std::unexpected(error.message());
}

// Built from the settings record and the policy alone, without asking the keychain or the host. So
// `connected` means that a record exists, not that its credential still works. Without a record
// `provider` is null, whereas a missing endpoint or account label is left out.
Json status_json(const std::optional<settings::RemoteCalendarSettings>& record) {
  const bool is_managed = managed();
  Json out;
  out["available"] = !is_managed;
  out["managed"] = is_managed;
  out["connected"] = record.has_value();
  out["provider"] = record ? Json(record->provider) : Json(nullptr);
  if (record && record->endpoint) out["endpoint"] = *record->endpoint;
  if (record && record->account_label) out["account_label"] = *record->account_label;
  return out;
}

// The CalDAV account checked against the server (one PROPFIND of the typed address) and its
// credential stored; the new record on success.
std::expected<settings::RemoteCalendarSettings, remote::CalendarRemoteError> connect_caldav(
    const std::string& endpoint_text, const std::string& username, const std::string& password) {
  // Validation and the path cut below both use this trimmed text, so leading blanks cannot shift
  // the cut.
  const std::string endpoint(base::unicode::trim(endpoint_text));
  auto origin = remote::validate_caldav_url(endpoint);
  if (!origin) return std::unexpected(origin.error());
  // The trimmed name serves for the empty check and as the account label; the credential keeps the
  // user name and password exactly as typed.
  const std::string label(base::unicode::trim(username));
  if (label.empty() || password.empty())
    return std::unexpected(remote::CalendarRemoteError::not_configured("CalDAV username and password"));
  const remote::CalDavCredential credential{username, password};
  auto client = remote::caldav_client(*origin, credential);
  if (!client) return std::unexpected(client.error());
  const std::string_view rest = std::string_view(endpoint).substr(8);
  const auto path_start = rest.find('/');
  const std::string path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  auto probe = remote::resolve_href(*origin, path);
  if (!probe) return std::unexpected(probe.error());
  auto reply =
      remote::caldav_request(*client, remote::DavMethod::Propfind, *probe, "0", remote::kPrincipalQuery);
  if (!reply) return std::unexpected(reply.error());
  (void)remote::parse_multistatus(*reply);  // only the status counts
  auto keychain = remote::secret_service_keychain();
  // Stored only after the probe has succeeded, so a failed attempt leaves an earlier CalDAV entry
  // in the keychain as it was.
  if (auto stored = remote::keychain_store(*keychain, "caldav", remote::credential_document(credential));
      !stored)
    return std::unexpected(remote::CalendarRemoteError::token_storage(stored.error()));
  // The saved endpoint is the text form of the validated origin, not the address as typed.
  return settings::RemoteCalendarSettings{"caldav", {}, remote::caldav_origin_text(*origin), label};
}

// The settings are updated only once the provider's branch has succeeded, so a failed sign-in or
// probe leaves the previous connection record in place.
CommandReply calendar_remote_connect(CommandContext& context) {
  auto provider = context.args().required_string("provider");
  if (!provider) return std::unexpected(provider.error());
  auto endpoint = context.args().optional_string("endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto username = context.args().optional_string("username");
  if (!username) return std::unexpected(username.error());
  auto password = context.args().optional_string("password");
  if (!password) return std::unexpected(password.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (managed()) return std::unexpected(std::string(kManaged));

  // A fresh record replaces the old one whole, so connecting again also drops the calendar ids
  // chosen before.
  settings::RemoteCalendarSettings record;
  if (*provider == "google" || *provider == "microsoft") {
    if (auto signed_in = remote::oauth_sign_in(*provider, *remote::secret_service_keychain()); !signed_in)
      return failed(signed_in.error());
    // Only the provider is recorded for an OAuth sign-in; any endpoint, user name or password in
    // the arguments is ignored.
    record.provider = *provider;
  } else if (*provider == "caldav") {
    // Missing arguments become empty strings and so meet the same checks in `connect_caldav` as
    // blank input.
    auto connected = connect_caldav(endpoint->value_or(""), username->value_or(""), password->value_or(""));
    if (!connected) return failed(connected.error());
    record = std::move(*connected);
  } else {
    return std::unexpected("Unsupported calendar provider: " + *provider);
  }
  (**state).settings_store->update([&](settings::Settings& s) { s.calendar.remote = record; });
  return status_json(record);
}

// The secret goes first, then the calendar data in the notes, and the settings record last. A
// failure on the way therefore leaves the record, so the status still shows a connection and the
// command can be repeated.
CommandReply calendar_remote_disconnect(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (managed()) return std::unexpected(std::string(kManaged));
  const settings::Settings copy = (**state).settings_store->snapshot();
  if (copy.calendar.remote) {
    const std::string& provider = copy.calendar.remote->provider;
    // The provider name is the keychain key below, so a name outside these three is refused before
    // anything is deleted.
    if (provider != "google" && provider != "microsoft" && provider != "caldav")
      return failed(remote::CalendarRemoteError::not_configured("unsupported calendar provider"));
    auto keychain = remote::secret_service_keychain();
    std::optional<remote::RemoteToken> token;
    if (provider == "google") {
      // The token must be read before its entry is deleted, because revoking needs it. A token
      // that cannot be read only skips the revocation; it does not stop the disconnect.
      if (auto loaded = remote::load_remote_token(*keychain, provider); loaded) token = std::move(*loaded);
    }
    if (auto deleted = remote::keychain_delete(*keychain, provider); !deleted)
      return failed(remote::CalendarRemoteError::token_storage(deleted.error()));
    // Comes after the delete, so a failed delete returns before the token is revoked.
    if (token) remote::revoke_google_token(*token);
  }
  // Also reached without a connection record: calendar data left in the notes is then cleared all
  // the same.
  auto vault = notes::current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto cleared = vault::clear_calendar_everywhere(**vault); !cleared)
    return notes::failed(cleared.error());
  (**state).settings_store->update([](settings::Settings& s) { s.calendar.remote.reset(); });
  return Json(nullptr);
}

// Answers under the policy too, with `managed` true, where connecting, disconnecting and selecting
// return an error.
CommandReply calendar_remote_status(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  return status_json((**state).settings_store->snapshot().calendar.remote);
}

// The given ids replace the earlier selection whole; they are not compared with the calendars the
// source has.
CommandReply set_remote_calendar_selection(CommandContext& context) {
  auto ids = context.args().required_string_list("calendarIds");
  if (!ids) return std::unexpected(ids.error());
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  if (managed()) return std::unexpected(std::string(kManaged));
  if (!(**state).settings_store->snapshot().calendar.remote)
    return std::unexpected(std::string("No remote calendar is connected."));
  (**state).settings_store->update([&](settings::Settings& s) {
    // Tested again because the record may have been removed between the snapshot above and this
    // update.
    if (s.calendar.remote) s.calendar.remote->calendar_ids = *ids;
  });
  return Json(nullptr);
}

// The connected source's calendars, so that the user can choose among them; [] without a
// connected source that can be set up, and under the administrator's policy.
CommandReply calendar_remote_calendars(CommandContext& context) {
  auto state = context.state();
  if (!state) return std::unexpected(state.error());
  Json reply = Json::array();
  const settings::Settings copy = (**state).settings_store->snapshot();
  if (managed() || !copy.calendar.remote) return reply;
  SelectedCalendarSource selected = remote_calendar_source(copy.calendar);
  // `remote_calendar_source` falls back to the system store when the remote source cannot be
  // built, and the label is what tells. Without this test the system's calendars would be listed
  // as the remote account's.
  if (selected.label == kSystemCalendarLabel) return reply;
  for (const auto& calendar : selected.source->list_calendars())
    reply.push_back(Json{{"id", calendar.id}, {"title", calendar.title}});
  return reply;
}

}  // namespace

// The two `task` commands work from the settings and the policy, without the keychain or a remote
// host.
Added add_remote_calendar_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       // The sign-in waits up to five minutes for the browser, and a slow host holds the calls that
       // reach it for their whole time-out: on threads of their own, not the command workers.
       {CommandSpec{"calendar_remote_connect", CommandMode::blocking, calendar_remote_connect},
        CommandSpec{"calendar_remote_disconnect", CommandMode::blocking, calendar_remote_disconnect},
        CommandSpec{"calendar_remote_status", CommandMode::task, calendar_remote_status},
        CommandSpec{"set_remote_calendar_selection", CommandMode::task, set_remote_calendar_selection},
        CommandSpec{"calendar_remote_calendars", CommandMode::blocking, calendar_remote_calendars}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::calendar
