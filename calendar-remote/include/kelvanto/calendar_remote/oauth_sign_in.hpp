#pragma once

// OAuth 2.0 authorization-code sign-in with PKCE (S256) in the desktop's browser and a one-shot
// loopback redirect on 127.0.0.1. Blocks the calling thread: up to 10 s for the browser launcher
// (xdg-open, or the program KELVANTO_TEST_BROWSER names, run without a shell), up to 300 s for the
// redirect, then the code exchange. The verifier, the state and the code stay in memory; only
// the resulting token is stored, in the keychain under the provider's account.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvanto/calendar_remote/keychain.hpp"
#include "kelvanto/calendar_remote/providers.hpp"
#include "kelvanto/calendar_remote/remote_error.hpp"

namespace kelvanto::calendar_remote {

struct PkcePair {
  std::string verifier;   // 43 characters: base64url of 32 random bytes
  std::string challenge;  // base64url of SHA-256 of the verifier
};

std::string base64url(std::string_view bytes);
std::expected<std::string, CalendarRemoteError> random_bytes(std::size_t count);
std::expected<PkcePair, CalendarRemoteError> pkce_pair();
PkcePair pkce_pair_from(std::string verifier);

std::string authorize_url(const OAuthProvider& provider, std::string_view client_id,
                          std::string_view redirect_uri, std::string_view challenge, std::string_view state);

// "+" a space, "%XX" the byte, any other "%" kept; invalid UTF-8 replaced.
std::string percent_decode(std::string_view text);
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// Every granted word must be a requested scope (or share its last "/" segment) or one of
// "openid", "profile", "email", "offline_access"; otherwise ScopeRefused.
std::expected<void, CalendarRemoteError> check_granted_scopes(std::string_view granted,
                                                              const std::vector<std::string>& requested);

struct RedirectWait {
  std::chrono::milliseconds total{300'000};
  std::chrono::milliseconds read{5'000};
};

// What one redirect request (its raw bytes) decides: the page for the browser and the code.
struct RedirectOutcome {
  std::string page;
  std::expected<std::string, CalendarRemoteError> code;
};
RedirectOutcome judge_redirect(std::string_view request, std::string_view expected_state);

// Serves the first connection to `listener` (a listening socket) and returns the code.
std::expected<std::string, CalendarRemoteError> wait_for_redirect(int listener,
                                                                  std::string_view expected_state,
                                                                  RedirectWait wait = {});

std::expected<void, CalendarRemoteError> oauth_sign_in(std::string_view provider_name, Keychain& keychain);

}  // namespace kelvanto::calendar_remote
