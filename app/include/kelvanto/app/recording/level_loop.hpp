#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// Which lane the level loop reports as silent.
enum class SilentLane { none, system, mic };

struct LaneQuiet {
  std::uint64_t elapsed_ms = 0;
  std::uint64_t mic_last_audible_ms = 0;
  bool system_present = false;
  std::uint64_t system_last_audible_ms = 0;
};

// A lane is reported only while the other was heard within the last 30 s: one never heard after
// 30 s of recording, one heard before after 120 s of quiet.
SilentLane silent_lane_verdict(const LaneQuiet& quiet);

// The body of "kelvanto-vu": "capture:level" every 80 ms and "capture:lane_silent" on every change
// of verdict, until the recorder is idle; then the final events. It holds the program only during
// a tick, so a loop still winding down does not keep an exiting program alive.
void capture_level_worker(shell::WeakAppHandle app);

}  // namespace kelvanto::app
