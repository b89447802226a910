#pragma once

// The request layer of the OAuth providers: authorised reads with the connected account's token,
// one renewal and one repeat on HTTP 401 (the renewed token saved to the keychain), and the form
// requests to a token endpoint. Used by one thread at a time; every call blocks.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvanto/calendar_remote/keychain.hpp"
#include "kelvanto/calendar_remote/remote_http.hpp"
#include "kelvanto/calendar_remote/stored_secrets.hpp"

namespace kelvanto::calendar_remote {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

struct OAuthClient {
  std::optional<std::string> client_id;  // needed only for renewal
  std::string account;                   // "google" or "microsoft"
  std::string token_endpoint;
  std::shared_ptr<RemoteHttp> http;
  RemoteToken token;
  std::shared_ptr<Keychain> keychain;
};

// Letters, digits and "-._~" kept, every other byte "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space "+", others "%XX".
std::string form_encode(std::string_view text);
std::string form_body(const FormPairs& pairs);

// A token endpoint's JSON reply: access_token (required), refresh_token and scope when strings.
std::expected<RemoteToken, CalendarRemoteError> read_token_reply(std::string_view body);
// One POST of the pairs; the reply's access_token (required), refresh_token and scope.
std::expected<RemoteToken, CalendarRemoteError> token_request(RemoteHttp& http, const std::string& endpoint,
                                                              const FormPairs& pairs);

using ExtraHeader = std::optional<std::pair<std::string, std::string>>;

std::expected<std::string, CalendarRemoteError> authorized_get(OAuthClient& client, const std::string& url,
                                                               const FormPairs& query,
                                                               const ExtraHeader& header);
std::expected<std::string, CalendarRemoteError> get_with_refresh(OAuthClient& client, const std::string& url,
                                                                 const FormPairs& query,
                                                                 const ExtraHeader& header);

std::expected<void, CalendarRemoteError> save_remote_token(Keychain& keychain, std::string_view account,
                                                           const RemoteToken& token);

}  // namespace kelvanto::calendar_remote
