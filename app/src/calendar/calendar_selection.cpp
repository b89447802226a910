/*
 * Chooses the calendar to read: the connected remote one if its source can be built from the
 * stored credentials, otherwise the system store. The result carries its own calendar ids and
 * label, so callers can query and name the source without knowing its kind. A remote source that
 * cannot be built is a null pointer, and the fallback drops the reason.
 */
#include <cstdlib>

#include "kelvanto/app/calendar/calendar_enrichment.hpp"
#include "kelvanto/calendar/system_calendar_store.hpp"
#include "kelvanto/calendar_remote/caldav_source.hpp"
#include "kelvanto/calendar_remote/provider_sources.hpp"
#include "kelvanto/calendar_remote/providers.hpp"
#include "kelvanto/platform/managed_policy.hpp"

namespace kelvanto::app::calendar {
namespace {

namespace remote = kelvanto::calendar_remote;
using Source = std::unique_ptr<kelvanto::calendar::CalendarSource>;

// A Google or Microsoft source with the stored token; none when there is no readable token.
Source oauth_source(std::string_view provider_name) {
  const auto provider = remote::oauth_provider(provider_name);
  if (!provider) return nullptr;
  auto keychain = remote::secret_service_keychain();
  auto token = remote::load_remote_token(*keychain, provider->account);
  // The outer test is a failed read of the keychain, the inner one a keychain without a token.
  if (!token || !*token) return nullptr;
  auto http = remote::RemoteHttp::create();
  if (!http) return nullptr;
  // An unresolved client id does not stop the source from being built; the client then simply has
  // none.
  auto client_id = remote::resolve_client_id(std::getenv(provider->client_id_variable.c_str()),
                                             provider->builtin_client_id, provider->client_id_variable);
  // The keychain moves into the client, so the token has to be loaded before this point.
  remote::OAuthClient client{client_id ? std::optional<std::string>(*client_id) : std::nullopt,
                             provider->account,
                             provider->token_endpoint,
                             std::move(*http),
                             std::move(**token),
                             std::move(keychain)};
  if (provider->account == "google")
    return std::make_unique<remote::GoogleSource>(std::move(client), provider->api_base);
  return std::make_unique<remote::GraphSource>(std::move(client), provider->api_base);
}

Source caldav_source(const settings::RemoteCalendarSettings& remote_settings) {
  if (!remote_settings.endpoint) return nullptr;
  // The saved endpoint is validated again before the credential is read.
  auto origin = remote::validate_caldav_url(*remote_settings.endpoint);
  if (!origin) return nullptr;
  auto keychain = remote::secret_service_keychain();
  auto stored = remote::keychain_load(*keychain, "caldav");
  if (!stored || !*stored) return nullptr;
  auto credential = remote::parse_credential_document(**stored);
  if (!credential) return nullptr;
  auto client = remote::caldav_client(std::move(*origin), *credential);
  if (!client) return nullptr;
  return std::make_unique<remote::CalDavSource>(std::move(*client));
}

}  // namespace

SelectedCalendarSource remote_calendar_source(const settings::CalendarSettings& calendar) {
  if (calendar.remote) {
    const std::string& provider = calendar.remote->provider;
    Source source;
    std::string_view label;
    if (provider == "google") {
      source = oauth_source(provider);
      label = kGoogleCalendarLabel;
    } else if (provider == "microsoft") {
      source = oauth_source(provider);
      label = kOutlookCalendarLabel;
    } else if (provider == "caldav") {
      source = caldav_source(*calendar.remote);
      label = kCalDavCalendarLabel;
    }
    // An unknown provider name also leaves `source` null. The fallback then uses the system
    // selection, not the remote record's ids.
    if (source) return SelectedCalendarSource{calendar.remote->calendar_ids, std::move(source), label};
  }
  return SelectedCalendarSource{calendar.calendar_ids, kelvanto::calendar::make_system_calendar_store(),
                                kSystemCalendarLabel};
}

// The policy outranks the user's switch: matching is off under it even when `enabled` is true.
bool calendar_matching_off(const settings::CalendarSettings& calendar) {
  return platform::load_managed_policy().disable_calendar_integration || !calendar.enabled;
}

}  // namespace kelvanto::app::calendar
