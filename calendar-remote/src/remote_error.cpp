#include "kelvanto/calendar_remote/remote_error.hpp"

#include <fmt/format.h>

namespace kelvanto::calendar_remote {

std::string CalendarRemoteError::message() const {
  switch (kind) {
    case Kind::NotConfigured:
      return "remote calendar not configured: " + text;
    case Kind::Entropy:
      return "could not read system entropy: " + text;
    case Kind::Browser:
      return "could not open the browser for sign-in: " + text;
    case Kind::NotCompleted:
      return "sign-in was not completed: " + text;
    case Kind::Unreachable:
      return "calendar provider unreachable: " + text;
    case Kind::HttpStatus:
      return fmt::format("calendar provider returned HTTP {}", status);
    case Kind::UnexpectedResponse:
      return "unexpected response from calendar provider: " + text;
    case Kind::TokenStorage:
      return "secure token storage error: " + text;
    case Kind::ScopeRefused:
      return fmt::format(
          "sign-in was refused: the account granted broader access ({}) than the read-only access requested "
          "({}); nothing was saved",
          text, requested);
  }
  return text;
}

}  // namespace kelvanto::calendar_remote
