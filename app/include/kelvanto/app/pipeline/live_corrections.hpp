#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::pipeline {

// Replays the speaker corrections the user made while recording ("corrections.json" beside
// `speakers_path`) onto the finished participants: each goes to the participant its voice (else
// its time spans) matches best, voice matches and higher scores first, never to one the user
// named. Their voice vectors move into the gallery's per-note slots ("lc<n>", "le<n>") and out
// of the file, and consented samples become the named voice's sample from this note. The caller
// holds the side file's lock. Problems are logged and skipped; a file that does not read is never
// rewritten.
void apply_live_corrections(const AppState& state, std::string_view note_id,
                            const std::filesystem::path& speakers_path,
                            std::vector<voiceid::Participant>& participants);

}  // namespace kelvanto::app::pipeline
