#pragma once

#include <string>

#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

struct AppState;

// Loads the fast English engine's models once, so that the first transcription does not pay for it.
// Does nothing unless "parakeet" is selected; skipped on machines with 8 GiB or less and without
// the models. Logs its outcome.
void prewarm_asr(AppState& state);

// prewarm_asr on a detached thread of that name; a thread that cannot start is ignored.
void start_asr_prewarm(const shell::AppHandle& app, std::string thread_name);

}  // namespace kelvanto::app
