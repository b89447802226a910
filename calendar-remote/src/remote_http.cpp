#include "kelvanto/calendar_remote/remote_http.hpp"

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::calendar_remote {

std::expected<std::shared_ptr<RemoteHttp>, CalendarRemoteError> RemoteHttp::create() {
  auto agent = platform::DownloadAgent::create({.ca_file = platform::test_ca_file(),
                                                .whole_request_timeout = std::chrono::seconds(30),
                                                .follow_redirects = false,
                                                .stall_seconds = 30});
  if (!agent) {
    const auto& failure = agent.error();
    return std::unexpected(CalendarRemoteError::unreachable(
        failure.kind == platform::AgentSetupFailure::Kind::no_tls ? "the HTTP library has no TLS"
        : failure.cause.empty()                                   ? "the HTTP client could not be set up"
                                                                  : failure.cause));
  }
  return std::shared_ptr<RemoteHttp>(new RemoteHttp(std::move(*agent)));
}

std::expected<std::string, CalendarRemoteError> RemoteHttp::send(const std::string& url,
                                                                 const platform::HttpRequest& request) {
  std::lock_guard lock(mutex_);
  std::string body;
  bool too_large = false;
  auto answer = agent_.send(url, request, [&](std::string_view chunk, const platform::HttpAnswer& answer) {
    if (answer.status < 200 || answer.status > 299) return true;  // not read
    if (body.size() + chunk.size() > kMaxReplyBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (too_large) return std::unexpected(CalendarRemoteError::unreachable("reply body exceeds 10 MiB"));
  if (!answer) return std::unexpected(CalendarRemoteError::unreachable(answer.error().detail));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(CalendarRemoteError::http_status(static_cast<std::uint16_t>(answer->status)));
  if (!base::unicode::is_valid_utf8(body)) body = base::unicode::to_valid_utf8(body);
  return body;
}

}  // namespace kelvanto::calendar_remote
