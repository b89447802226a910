#pragma once

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app::people {

// Folds same-name contacts of the current vault together, as the de-duplication command does;
// a log line when it folded some or failed, nothing when there were none.
void contacts_dedupe_sweep(AppState& state);

// Start-up: runs the sweep once on a detached thread.
void start_contacts_dedupe_sweep(const shell::AppHandle& app);

}  // namespace kelvanto::app::people
