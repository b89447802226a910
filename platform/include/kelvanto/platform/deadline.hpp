#pragma once

#include <chrono>
#include <optional>

namespace kelvanto::platform {

// A point on the monotonic clock after which a wait gives up; none waits without limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_after(std::optional<std::chrono::seconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

// Milliseconds left for poll(): -1 without a deadline, 0 once it has passed.
int poll_timeout_ms(const Deadline& deadline);

}  // namespace kelvanto::platform
