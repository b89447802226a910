#pragma once

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app {

// Loads the resident diarizer with the models and settings an enrichment pass would use, waiting
// for the diarizer's answer. Never fails its caller: missing models and a failed load are log lines.
void preload_diarizer(AppState& state, const settings::Settings& settings);

}  // namespace kelvanto::app
