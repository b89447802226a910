#include "kelvanto/calendar_remote/providers.hpp"

#include <cstdlib>

#ifndef KELVANTO_GOOGLE_OAUTH_CLIENT_ID_DEFAULT
#define KELVANTO_GOOGLE_OAUTH_CLIENT_ID_DEFAULT ""
#endif
#ifndef KELVANTO_MS_GRAPH_CLIENT_ID_DEFAULT
#define KELVANTO_MS_GRAPH_CLIENT_ID_DEFAULT ""
#endif

namespace kelvanto::calendar_remote {
namespace {

constexpr std::string_view kGoogleAccounts = "https://accounts.google.com";
constexpr std::string_view kGoogleTokens = "https://oauth2.googleapis.com";
constexpr std::string_view kGoogleApi = "https://www.googleapis.com";
constexpr std::string_view kMicrosoftLogin = "https://login.microsoftonline.com";
constexpr std::string_view kMicrosoftGraph = "https://graph.microsoft.com";

// The tests' origin in place of a real one; only an https origin is taken.
std::string origin_or_test(std::string_view origin) {
  const char* test = std::getenv("KELVANTO_TEST_PROVIDER_ORIGIN");
  if (test && std::string_view(test).starts_with("https://")) {
    std::string value = test;
    while (value.ends_with('/')) value.pop_back();
    return value;
  }
  return std::string(origin);
}

}  // namespace

std::optional<OAuthProvider> oauth_provider(std::string_view name) {
  if (name == "google") {
    return OAuthProvider{
        "google",
        origin_or_test(kGoogleAccounts) + "/o/oauth2/v2/auth",
        origin_or_test(kGoogleTokens) + "/token",
        origin_or_test(kGoogleApi) + "/calendar/v3",
        origin_or_test(kGoogleTokens) + "/revoke",
        {std::string(kGoogleApi) + "/auth/calendar.calendarlist.readonly",
         std::string(kGoogleApi) + "/auth/calendar.events.readonly"},
        {{"access_type", "offline"}, {"prompt", "consent"}},
        "KELVANTO_GOOGLE_OAUTH_CLIENT_ID",
        KELVANTO_GOOGLE_OAUTH_CLIENT_ID_DEFAULT,
    };
  }
  if (name == "microsoft") {
    return OAuthProvider{
        "microsoft",
        origin_or_test(kMicrosoftLogin) + "/common/oauth2/v2.0/authorize",
        origin_or_test(kMicrosoftLogin) + "/common/oauth2/v2.0/token",
        origin_or_test(kMicrosoftGraph) + "/v1.0",
        {},
        {"Calendars.Read", "offline_access"},
        {{"prompt", "consent"}},
        "KELVANTO_MS_GRAPH_CLIENT_ID",
        KELVANTO_MS_GRAPH_CLIENT_ID_DEFAULT,
    };
  }
  return std::nullopt;
}

}  // namespace kelvanto::calendar_remote
