#pragma once

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app::pipeline {

// Moves the voice vectors that older versions kept in a note's side files ("centroid" in
// speakers.json, corrections.json and enrichment-cache.json) into the gallery's per-note
// vectors, then rewrites each file without them. There is no record of having run: a file still
// holding the key is taken up again, so a note whose vectors could not all be stored keeps its
// file for the next start. Files of clean notes are only read.
void speakers_gallery_migration(AppState& state);

// Start-up: runs the migration once on a detached thread.
void start_speakers_gallery_migration(const shell::AppHandle& app);

}  // namespace kelvanto::app::pipeline
