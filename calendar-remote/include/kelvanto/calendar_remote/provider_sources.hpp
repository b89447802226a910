#pragma once

// Microsoft Outlook calendars through Microsoft Graph, and Google Calendar, as calendar sources.
// Each owns one OAuthClient; every read goes through `get_with_refresh`. They never fail toward
// the caller: failures are logged as warnings (targets `kelvanto_calendar_remote::microsoft` and
// `kelvanto_calendar_remote::google`) and give fewer results. At most 50 events per calendar.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/calendar/calendar_source.hpp"
#include "kelvanto/calendar_remote/oauth_client.hpp"

namespace kelvanto::calendar_remote {

// What both share: the signed-in client, the service's base address, and access that signing in
// already granted.
class ProviderSource : public calendar::CalendarSource {
 public:
  ProviderSource(OAuthClient client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}
  calendar::CalendarAccess authorization_status() override { return calendar::CalendarAccess::Granted; }
  calendar::CalendarAccess request_access() override { return calendar::CalendarAccess::Granted; }
  const OAuthClient& client() const { return client_; }

 protected:
  OAuthClient client_;
  std::string base_;
};

class GraphSource final : public ProviderSource {
 public:
  using ProviderSource::ProviderSource;
  std::vector<calendar::CalendarInfo> list_calendars() override;
  std::vector<calendar::CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                                      std::span<const std::string> calendar_ids) override;
};

class GoogleSource final : public ProviderSource {
 public:
  using ProviderSource::ProviderSource;
  std::vector<calendar::CalendarInfo> list_calendars() override;
  std::vector<calendar::CalendarEvent> events_between(base::UtcInstant start, base::UtcInstant end,
                                                      std::span<const std::string> calendar_ids) override;
};

// One calendar's events reply (at most its first 50 elements), mapped; a body that is not JSON
// is UnexpectedResponse, a missing or non-array member gives no events.
std::expected<std::vector<calendar::CalendarEvent>, CalendarRemoteError> read_graph_events(
    std::string_view body, const std::string& calendar_id);
std::expected<std::vector<calendar::CalendarEvent>, CalendarRemoteError> read_google_events(
    std::string_view body, const std::string& calendar_id);

// A Graph "dateTime": trailing Zs removed, "%Y-%m-%dT%H:%M:%S" with an optional fraction, as UTC.
std::optional<base::UtcInstant> graph_time(std::string_view text);

// The refresh token (else the access token) sent once to Google's revocation endpoint; failures
// are only logged.
void revoke_google_token(const RemoteToken& token);

}  // namespace kelvanto::calendar_remote
