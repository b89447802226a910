#pragma once

// The two OAuth providers' addresses, scopes and client identifiers. The hosts are settings of
// this file; KELVANTO_TEST_PROVIDER_ORIGIN (an https origin, tests only) replaces the origin of
// every provider address and keeps the paths. The built-in client identifiers are build settings
// (KELVANTO_GOOGLE_OAUTH_CLIENT_ID_DEFAULT, KELVANTO_MS_GRAPH_CLIENT_ID_DEFAULT), empty unless the
// build names the registered ones; the environment variables override them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvanto::calendar_remote {

struct OAuthProvider {
  std::string account;  // "google" or "microsoft"; also the keychain account
  std::string authorize_endpoint;
  std::string token_endpoint;
  std::string api_base;         // "…/calendar/v3" or "…/v1.0"
  std::string revoke_endpoint;  // Google only
  std::vector<std::string> scopes;
  std::vector<std::pair<std::string, std::string>> extra_authorize_params;
  std::string client_id_variable;
  std::string builtin_client_id;
};

// "google" or "microsoft" exactly; any other name gives none.
std::optional<OAuthProvider> oauth_provider(std::string_view name);

}  // namespace kelvanto::calendar_remote
