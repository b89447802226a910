#pragma once

// The HTTP client of every remote-calendar request, on the program's one client
// (`platform::DownloadAgent`): TLS checks on, 30 s to connect and 30 s for the whole request, no
// redirect followed (a 3xx is an ordinary status), idle connections kept for reuse. The tests'
// trust anchors come from KELVANTO_TEST_CA_FILE. One request at a time per client; a client may
// be shared between threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "kelvanto/calendar_remote/remote_error.hpp"
#include "kelvanto/platform/download_agent.hpp"

namespace kelvanto::calendar_remote {

inline constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;

class RemoteHttp {
 public:
  static std::expected<std::shared_ptr<RemoteHttp>, CalendarRemoteError> create();

  // The body of a 2xx reply, invalid UTF-8 replaced by U+FFFD. A transport failure, a body over
  // 10 MiB or an unreadable body is Unreachable; any other status is HttpStatus.
  std::expected<std::string, CalendarRemoteError> send(const std::string& url,
                                                       const platform::HttpRequest& request);

 private:
  explicit RemoteHttp(platform::DownloadAgent agent) : agent_(std::move(agent)) {}
  std::mutex mutex_;
  platform::DownloadAgent agent_;
};

}  // namespace kelvanto::calendar_remote
