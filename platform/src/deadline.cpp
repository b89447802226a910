#include "kelvanto/platform/deadline.hpp"

#include <limits>

namespace kelvanto::platform {

int poll_timeout_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) return 0;
  // Rounded up, so a wake-up just before the deadline does not spin.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

}  // namespace kelvanto::platform
