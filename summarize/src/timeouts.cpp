/*
 * Turns environment text into waits in seconds, using a default when the text is unset, not UTF-8
 * or not a number. The wrappers at the end read their variable on each call and hand it to the
 * matching _from function, which takes the text as an argument and so needs no environment. The
 * three differ mainly in how they treat zero.
 */
#include "kelvanto/summarize/timeouts.hpp"

#include <charconv>
#include <cstdlib>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::summarize {
namespace {

using std::chrono::seconds;

std::optional<std::string_view> trimmed_text(const char* value) {
  if (!value) return std::nullopt;
  const std::string_view text(value);
  if (!base::unicode::is_valid_utf8(text)) return std::nullopt;
  return base::unicode::trim(text);
}

// Beyond any real wait, and far enough from the clock's range that a deadline cannot overflow.
seconds to_seconds(std::uint64_t secs) {
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600;
  // Comparing before the cast keeps a huge value from turning negative in the signed type.
  return seconds(static_cast<seconds::rep>(secs < kCap ? secs : kCap));
}

}  // namespace

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  // One plus sign is accepted: "+5" gives 5, while "+" and "++5" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 does not fit in 64 bits and gives nullopt, so callers fall back to their
  // default and not to the cap.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<seconds> summary_ipc_timeout_from(const char* value) {
  constexpr seconds kDefault{600};
  const auto text = trimmed_text(value);
  if (!text) return kDefault;
  // Just the text "0" gives nullopt; "00" and "+0" parse to zero below and give 600 seconds.
  if (*text == "0") return std::nullopt;
  const auto secs = parse_plus_decimal(*text);
  if (!secs || *secs == 0) return kDefault;
  return to_seconds(*secs);
}

std::optional<seconds> chat_ipc_timeout_from(const char* value) {
  constexpr seconds kDefault{120};
  const auto text = trimmed_text(value);
  if (!text) return kDefault;
  const auto secs = parse_plus_decimal(*text);
  if (!secs) return kDefault;
  // Here "0", "00" and "+0" all give nullopt.
  if (*secs == 0) return std::nullopt;
  return to_seconds(*secs);
}

seconds chat_lane_wait_from(const char* value) {
  constexpr seconds kDefault{10};
  const auto text = trimmed_text(value);
  if (!text) return kDefault;
  const auto secs = parse_plus_decimal(*text);
  if (!secs || *secs == 0) return kDefault;
  return to_seconds(*secs);
}

std::optional<seconds> summary_ipc_timeout() {
  return summary_ipc_timeout_from(std::getenv("KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS"));
}
std::optional<seconds> chat_ipc_timeout() { return chat_ipc_timeout_from(std::getenv("KELVANTO_CHAT_IPC_TIMEOUT_SECS")); }
seconds chat_lane_wait() { return chat_lane_wait_from(std::getenv("KELVANTO_CHAT_LANE_WAIT_SECS")); }

}  // namespace kelvanto::summarize
