#pragma once

// The one error of the remote calendars (CalDAV, Microsoft Graph, Google Calendar, OAuth sign-in).
// Its display text is what the commands show. Payloads never hold a secret: no password,
// authorization value, token, code, verifier or state is put into one.

#include <cstdint>
#include <string>
#include <variant>

namespace kelvanto::calendar_remote {

struct CalendarRemoteError {
  enum class Kind {
    NotConfigured,       // "remote calendar not configured: {}"
    Entropy,             // "could not read system entropy: {}"
    Browser,             // "could not open the browser for sign-in: {}"
    NotCompleted,        // "sign-in was not completed: {}"
    Unreachable,         // "calendar provider unreachable: {}"
    HttpStatus,          // "calendar provider returned HTTP {}"
    UnexpectedResponse,  // "unexpected response from calendar provider: {}"
    TokenStorage,        // "secure token storage error: {}"
    ScopeRefused,        // granted, requested
  };
  Kind kind = Kind::NotConfigured;
  std::string text;          // the payload; for ScopeRefused the granted scopes
  std::uint16_t status = 0;  // HttpStatus
  std::string requested;     // ScopeRefused

  static CalendarRemoteError not_configured(std::string text) {
    return {Kind::NotConfigured, std::move(text)};
  }
  static CalendarRemoteError entropy(std::string text) { return {Kind::Entropy, std::move(text)}; }
  static CalendarRemoteError browser(std::string text) { return {Kind::Browser, std::move(text)}; }
  static CalendarRemoteError not_completed(std::string text) { return {Kind::NotCompleted, std::move(text)}; }
  static CalendarRemoteError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
  static CalendarRemoteError http_status(std::uint16_t status) { return {Kind::HttpStatus, {}, status}; }
  static CalendarRemoteError unexpected(std::string text) {
    return {Kind::UnexpectedResponse, std::move(text)};
  }
  static CalendarRemoteError token_storage(std::string text) { return {Kind::TokenStorage, std::move(text)}; }
  static CalendarRemoteError scope_refused(std::string granted, std::string requested) {
    return {Kind::ScopeRefused, std::move(granted), 0, std::move(requested)};
  }

  bool is_http_status(std::uint16_t code) const { return kind == Kind::HttpStatus && status == code; }
  std::string message() const;

  friend bool operator==(const CalendarRemoteError&, const CalendarRemoteError&) = default;
};

}  // namespace kelvanto::calendar_remote
