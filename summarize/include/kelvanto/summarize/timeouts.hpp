#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// Three settings that look alike and read zero differently; each has its own reader.
namespace kelvanto::summarize {

// An optional "+" then only decimal digits, within 64 bits (no trimming here).
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);

// KELVANTO_SUMMARIZE_IPC_TIMEOUT_SECS, trimmed: exactly "0" waits without limit (none); a number
// of at least 1 is that many seconds; anything else ("00", "+0", "-5", "", letters) is 600 s.
std::optional<std::chrono::seconds> summary_ipc_timeout();
std::optional<std::chrono::seconds> summary_ipc_timeout_from(const char* value);

// KELVANTO_CHAT_IPC_TIMEOUT_SECS, trimmed: any zero ("0", "00", "+0") waits without limit; a
// number is that many seconds; unset or unreadable is 120 s.
std::optional<std::chrono::seconds> chat_ipc_timeout();
std::optional<std::chrono::seconds> chat_ipc_timeout_from(const char* value);

// KELVANTO_CHAT_LANE_WAIT_SECS, trimmed: a number of at least 1 is that many seconds; unset,
// unreadable or zero is 10 s.
std::chrono::seconds chat_lane_wait();
std::chrono::seconds chat_lane_wait_from(const char* value);

}  // namespace kelvanto::summarize
