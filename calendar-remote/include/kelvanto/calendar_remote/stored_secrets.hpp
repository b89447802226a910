#pragma once

// The two secret records of the remote calendars and their stored documents: compact UTF-8 JSON,
// members in a fixed order. Readers refuse repeated keys and trailing text; their messages name
// the fault and its position, never the document's text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/calendar_remote/keychain.hpp"
#include "kelvanto/calendar_remote/remote_error.hpp"

namespace kelvanto::calendar_remote {

struct RemoteToken {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::string scope;  // empty when the provider reported none

  friend bool operator==(const RemoteToken&, const RemoteToken&) = default;
};

struct CalDavCredential {
  std::string username;  // as typed, not trimmed
  std::string password;
};

// {"access_token":…,"refresh_token":… or null,"scope":…}
std::string token_document(const RemoteToken& token);
// {"username":…,"password":…}
std::string credential_document(const CalDavCredential& credential);

// access_token required; refresh_token a string or null; scope optional; other keys ignored.
// The message is the JSON reader's, ending " at line L column C".
std::expected<RemoteToken, std::string> parse_token_document(std::string_view bytes);
// username and password both required.
std::expected<CalDavCredential, std::string> parse_credential_document(std::string_view bytes);

// The token stored under `account`: none without an item; TokenStorage when the keychain fails;
// UnexpectedResponse when the document cannot be read.
std::expected<std::optional<RemoteToken>, CalendarRemoteError> load_remote_token(Keychain& keychain,
                                                                                 std::string_view account);

// The environment value trimmed when set and not blank, else the configured value trimmed when
// not blank, else NotConfigured naming the variable.
std::expected<std::string, CalendarRemoteError> resolve_client_id(const char* environment_value,
                                                                  std::optional<std::string_view> configured,
                                                                  std::string_view variable);

}  // namespace kelvanto::calendar_remote
