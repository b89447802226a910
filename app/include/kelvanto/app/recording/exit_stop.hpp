#pragma once

namespace kelvanto::app {

struct AppState;

// Stops and joins the live workers and drops their feeds; the slots are empty afterwards.
void stop_live_consumers(AppState& state);

// At exit: stops the recorder (its file is finalised, the draft stays a draft for the next
// start's recovery) and stops and joins the live workers.
void stop_recording_for_exit(AppState& state);

}  // namespace kelvanto::app
