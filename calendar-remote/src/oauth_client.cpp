/*
 * Builds and sends the OAuth requests: encoding of parameters, the token endpoint call, and
 * authorized GETs that renew an expired access token. A GET goes out with the client's bearer
 * token; on a 401 the refresh token buys a new one, which is written to the client and the
 * keychain before the request is repeated once. The sign-in flow shares the encoders, the token
 * request and the save.
 */
#include "kelvanto/calendar_remote/oauth_client.hpp"

#include "kelvanto/base/json_reader.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes an unsigned char because a negative value would index outside kHex. For 0xE9 the halves
// are 14 and 9, giving "%E9".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

// For URL parts: a space becomes "%20" and "~" stays. "a b~*" gives "a%20b~%2A", where form_encode
// gives "a+b%7E*".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_body(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair leaves at least "=" in out, so the separator is right even after an empty
    // name and value.
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

std::expected<RemoteToken, CalendarRemoteError> read_token_reply(std::string_view body) {
  auto value = base::json::parse(body);
  if (!value) return std::unexpected(CalendarRemoteError::unexpected(value.error().to_string()));
  // A reply that is valid JSON but not an object is treated like one without the token. Past this
  // check the lookups below work on an object.
  const base::json::Value* access = value->is_object() ? value->find("access_token") : nullptr;
  if (!access || !access->is_string())
    return std::unexpected(CalendarRemoteError::unexpected("no access_token in token response"));
  RemoteToken token{access->as_string(), std::nullopt, {}};
  // The refresh token and scope are optional; a value of another type counts as absent.
  if (const auto* refresh = value->find("refresh_token"); refresh && refresh->is_string())
    token.refresh_token = refresh->as_string();
  if (const auto* scope = value->find("scope"); scope && scope->is_string()) token.scope = scope->as_string();
  return token;
}

std::expected<RemoteToken, CalendarRemoteError> token_request(RemoteHttp& http, const std::string& endpoint,
                                                              const FormPairs& pairs) {
  platform::HttpRequest request;
  request.method = "POST";
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  request.body = form_body(pairs);
  auto body = http.send(endpoint, request);
  if (!body) return std::unexpected(body.error());
  return read_token_reply(*body);
}

std::expected<std::string, CalendarRemoteError> authorized_get(OAuthClient& client, const std::string& url,
                                                               const FormPairs& query,
                                                               const ExtraHeader& header) {
  platform::HttpRequest request;
  request.headers.emplace_back("authorization", "Bearer " + client.token.access_token);
  if (header) request.headers.push_back(*header);
  std::string full = url;
  // Extends a query already in the URL: "x?a=1" with b=2 becomes "x?a=1&b=2".
  if (!query.empty()) full += (full.find('?') == std::string::npos ? "?" : "&") + form_body(query);
  return client.http->send(full, request);
}

std::expected<std::string, CalendarRemoteError> get_with_refresh(OAuthClient& client, const std::string& url,
                                                                 const FormPairs& query,
                                                                 const ExtraHeader& header) {
  auto first = authorized_get(client, url, query, header);
  // Only a 401 leads to renewal; success and other failures go straight back to the caller.
  if (first || !first.error().is_http_status(401)) return first;
  if (!client.client_id) return std::unexpected(CalendarRemoteError::not_configured("client id"));
  if (!client.token.refresh_token)
    return std::unexpected(CalendarRemoteError::not_configured("refresh_token"));
  auto renewed = token_request(*client.http, client.token_endpoint,
                               {{"grant_type", "refresh_token"},
                                {"refresh_token", *client.token.refresh_token},
                                {"client_id", *client.client_id}});
  if (!renewed) return std::unexpected(renewed.error());
  client.token.access_token = std::move(renewed->access_token);
  // A reply may omit the refresh token, in which case the old one stays in use.
  if (renewed->refresh_token) client.token.refresh_token = std::move(renewed->refresh_token);
  // Saved before the retry, so a rotated refresh token is not lost if that request fails. A failed
  // save is returned as the error, although the client already holds the new token.
  if (auto saved = save_remote_token(*client.keychain, client.account, client.token); !saved)
    return std::unexpected(saved.error());
  // A second 401 goes to the caller, so there is no renewal loop.
  return authorized_get(client, url, query, header);
}

std::expected<void, CalendarRemoteError> save_remote_token(Keychain& keychain, std::string_view account,
                                                           const RemoteToken& token) {
  if (auto stored = keychain_store(keychain, account, token_document(token)); !stored)
    return std::unexpected(CalendarRemoteError::token_storage(stored.error()));
  return {};
}

}  // namespace kelvanto::calendar_remote
