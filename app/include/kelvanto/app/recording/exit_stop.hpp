#pragma once

namespace kelvanto::app {

struct AppState;

// At exit: stops the recorder (its file is finalised, the draft stays a draft for the next
// start's recovery) and stops and joins the live workers.
void stop_recording_for_exit(AppState& state);

}  // namespace kelvanto::app
