#pragma once

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

// Starts "preload-resident-models" without waiting for it: on machines above 8 GiB (or whose
// memory reads as 0) with `preload_models_at_startup` on, it warms the diarizer when diarization
// is on, then the summarizer when summarization is on.
void start_preload_resident_models(AppState& state);

}  // namespace kelvanto::app
