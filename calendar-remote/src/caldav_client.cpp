/*
 * Reduces a CalDAV server URL to its host and port, builds a client that carries a ready Basic
 * authorization value, and sends PROPFIND and REPORT requests with it. Before anything is sent,
 * resolve_href turns the request's href into an absolute URL on the client's own origin or an
 * error, so the authorization value is addressed to that origin only. The origin given to
 * caldav_client should come from validate_caldav_url, because the comparison in resolve_href
 * relies on its lower-cased host.
 */
#include "kelvanto/calendar_remote/caldav_client.hpp"

#include <charconv>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {
namespace {

constexpr std::string_view kScheme = "https://";

CalendarRemoteError invalid_port() {
  return CalendarRemoteError::not_configured("CalDAV server URL has an invalid port");
}

// The range test runs after each digit, so value is at most 65535 before the next multiplication
// and a long run of digits cannot overflow. "+8443" gives 8443, "65536" fails on its last digit,
// and the empty text after "host:" is an error.
std::expected<std::uint16_t, CalendarRemoteError> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(invalid_port());
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(invalid_port());
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::unexpected(invalid_port());
  }
  return static_cast<std::uint16_t>(value);
}

// Bytes are read as unsigned char because a UTF-8 byte such as 0xC3 would be negative in a signed
// char and count as a control character.
bool has_control_or_space(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::expected<CalDavOrigin, CalendarRemoteError> validate_caldav_url(std::string_view url) {
  if (url.size() < kScheme.size() || !url.starts_with(kScheme))
    return std::unexpected(CalendarRemoteError::not_configured("CalDAV server URL must start with https://"));
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto no_host = [] {
    return std::unexpected(CalendarRemoteError::not_configured("CalDAV server URL has no host"));
  };
  if (authority.empty()) return no_host();
  // The last "@" ends the user part, so an earlier one inside a password does not end up in the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  CalDavOrigin origin;
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = read_port(authority.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    origin.port = *port;
    host = authority.substr(0, colon);
  }
  // Catches a host that is empty only after the cuts above, as in "me@" or ":8443".
  if (host.empty()) return no_host();
  origin.host.reserve(host.size());
  for (char c : host) origin.host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return origin;
}

// Ends without a slash, so a path that starts with "/" can be appended directly.
std::string caldav_origin_text(const CalDavOrigin& origin) {
  std::string text = std::string(kScheme) + origin.host;
  if (origin.port != 443) text += ":" + std::to_string(origin.port);
  return text;
}

std::string base64_standard(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The loop leaves i at a multiple of three, so zero, one or two bytes remain. One byte fills two
  // characters, padded with zero bits: "a" gives "YQ==". Two bytes fill three: "a:" gives "YTo=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1])
                                                                        << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<CalDavClient, CalendarRemoteError> caldav_client(CalDavOrigin origin,
                                                               const CalDavCredential& credential) {
  auto http = RemoteHttp::create();
  if (!http) return std::unexpected(http.error());
  return CalDavClient{std::move(origin),
                      "Basic " + base64_standard(credential.username + ":" + credential.password),
                      std::move(*http)};
}

std::expected<std::string, CalendarRemoteError> resolve_href(const CalDavOrigin& origin,
                                                             std::string_view href) {
  const std::string_view trimmed = base::unicode::trim(href);
  if (trimmed.empty()) return std::unexpected(CalendarRemoteError::unexpected("empty href"));
  const auto unsupported = [&] {
    return std::unexpected(CalendarRemoteError::unexpected(
        "unsupported href form (expected an origin-relative path or same-origin https URL): " +
        std::string(trimmed)));
  };
  // The trim has cleaned only the ends; a space or line break further in would otherwise reach the
  // request URL.
  if (has_control_or_space(trimmed)) return unsupported();
  // Must come before the "://" test below, which would refuse these URLs as well.
  if (trimmed.starts_with(kScheme)) {
    auto other = validate_caldav_url(trimmed);
    if (!other) return std::unexpected(other.error());
    if (*other != origin) {
      return std::unexpected(
          CalendarRemoteError::unexpected("cross-origin href refused: " + caldav_origin_text(*other) +
                                          " is not the enrolled origin " + caldav_origin_text(origin)));
    }
    const std::string_view rest = trimmed.substr(kScheme.size());
    const auto slash = rest.find('/');
    return caldav_origin_text(origin) +
           (slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash)));
  }
  // Must come before the "/" test, which "//other/cal/" would pass too. A "://" counts anywhere,
  // even in the query of a path.
  if (trimmed.find("://") != std::string_view::npos || trimmed.starts_with("//")) {
    return std::unexpected(CalendarRemoteError::unexpected("non-https or protocol-relative href refused: " +
                                                           std::string(trimmed)));
  }
  if (trimmed.starts_with('/')) return caldav_origin_text(origin) + std::string(trimmed);
  return unsupported();
}

std::expected<std::string, CalendarRemoteError> caldav_request(const CalDavClient& client, DavMethod method,
                                                               std::string_view href, std::string_view depth,
                                                               std::string_view body) {
  auto url = resolve_href(client.origin, href);
  if (!url) return std::unexpected(url.error());
  platform::HttpRequest request;
  request.method = method == DavMethod::Propfind ? "PROPFIND" : "REPORT";
  request.headers = {{"authorization", client.authorization},
                     {"depth", std::string(depth)},
                     {"content-type", "application/xml; charset=utf-8"}};
  request.body = std::string(body);
  return client.http->send(*url, request);
}

}  // namespace kelvanto::calendar_remote
