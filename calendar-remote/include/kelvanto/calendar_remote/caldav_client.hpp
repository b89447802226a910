#pragma once

// A CalDAV account's origin and connection. Every request goes to the enrolled origin over https,
// whatever hrefs the server returns, so the password is never sent anywhere else.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kelvanto/calendar_remote/remote_error.hpp"
#include "kelvanto/calendar_remote/remote_http.hpp"
#include "kelvanto/calendar_remote/stored_secrets.hpp"

namespace kelvanto::calendar_remote {

struct CalDavOrigin {
  std::string host;  // ASCII letters lower-cased
  std::uint16_t port = 443;

  friend bool operator==(const CalDavOrigin&, const CalDavOrigin&) = default;
};

struct CalDavClient {
  CalDavOrigin origin;
  std::string authorization;  // "Basic …"; never logged or shown
  std::shared_ptr<RemoteHttp> http;
};

// "https://host[:port]" (up to the first "/", "?" or "#"; user information dropped; port 443 when
// none). NotConfigured with "CalDAV server URL must start with https://", "… has no host" or
// "… has an invalid port".
std::expected<CalDavOrigin, CalendarRemoteError> validate_caldav_url(std::string_view url);

// "https://" + host, then ":" + port unless it is 443.
std::string caldav_origin_text(const CalDavOrigin& origin);

std::expected<CalDavClient, CalendarRemoteError> caldav_client(CalDavOrigin origin,
                                                               const CalDavCredential& credential);

// An href from the server (or a stored calendar id) as a full URL on the enrolled origin, or
// UnexpectedResponse when it is empty, cross-origin, not https, protocol-relative, not a path, or
// holds control characters or spaces (which would reach the request line).
std::expected<std::string, CalendarRemoteError> resolve_href(const CalDavOrigin& origin,
                                                             std::string_view href);

enum class DavMethod { Propfind, Report };

// One WebDAV request with Basic authorization, the depth ("0" or "1") and an XML body; the reply
// body, or the failure (a refused href sends nothing).
std::expected<std::string, CalendarRemoteError> caldav_request(const CalDavClient& client, DavMethod method,
                                                               std::string_view href, std::string_view depth,
                                                               std::string_view body);

std::string base64_standard(std::string_view bytes);

}  // namespace kelvanto::calendar_remote
