#pragma once

#include <cstdint>

namespace kelvanto::voiceid {

// A stretch of a recording, in milliseconds from its start.
struct TimeRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  // End minus start, or 0 when the end is not after the start.
  std::uint64_t length() const { return end_ms > start_ms ? end_ms - start_ms : 0; }
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

}  // namespace kelvanto::voiceid
