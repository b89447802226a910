#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvanto::app {

inline constexpr std::uint64_t kDefaultIdleSecs = 600;

// An idle-unload variable's value: trimmed, an unsigned decimal with an optional "+"; unset,
// empty or unreadable gives 600 seconds, and 0 means never unload.
std::uint64_t idle_time_secs(std::optional<std::string_view> value);
std::uint64_t idle_time_from_env(const char* variable);

// The idle time as a duration; one too long for it saturates, so it never elapses.
std::chrono::nanoseconds idle_duration(std::uint64_t idle_secs);

// A reaper's check interval: a quarter of the idle time, kept within 5 to 60 seconds.
std::chrono::milliseconds reaper_check_interval(std::uint64_t idle_secs);

}  // namespace kelvanto::app
