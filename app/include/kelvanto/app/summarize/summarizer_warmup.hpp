#pragma once

#include <cstdint>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/shell/shell.hpp"
#include "kelvanto/summarize/resident.hpp"

namespace kelvanto::app {

// The two variables a resident companion gets: the idle time-out setting and the context ceiling
// for the machine's memory.
summarize::EnvPairs summarizer_child_env(const AppState& state);

// Starts a resident companion in the summary lane and has it load its model, unless the lane
// already holds one. Never fails its caller: every outcome is at most a log line.
void preload_summariser(AppState& state);

// The body of "enrich-summarizer-prewarm": the warm-up for the registered state.
void summary_prewarm_worker(const shell::AppHandle& app);

// Ends both lanes' companions, also in the middle of an exchange, and the warm-up thread.
void stop_summarizer_lanes(AppState& state);

}  // namespace kelvanto::app
