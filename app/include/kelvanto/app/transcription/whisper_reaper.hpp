#pragma once

#include <cstdint>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

inline constexpr const char* kWhisperIdleVariable = "KELVANTO_WHISPER_IDLE_SECS";

// One look at the resident speech model: unloads it when it was last used at least `idle_secs`
// ago and no recording is running. True when it unloaded a model.
bool whisper_reaper_pass(AppState& state, std::uint64_t idle_secs);

// Start-up: reads KELVANTO_WHISPER_IDLE_SECS and starts the detached "whisper-reaper", a pass
// every check interval, or logs why not.
void start_whisper_reaper(const shell::AppHandle& app);

}  // namespace kelvanto::app
