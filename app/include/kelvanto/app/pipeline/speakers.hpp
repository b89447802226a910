#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kelvanto/app/app_state.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/voiceid/participant.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

// The speakers side file as the application uses it: where a note's file lies, the edit lock
// every read-change-rewrite of it holds, and naming transcript segments after its participants.
namespace kelvanto::app::pipeline {

// "speakers.json" in the folder of the note's transcript; none without a transcript reference.
std::optional<std::filesystem::path> speakers_sidecar_path(const std::filesystem::path& vault_root,
                                                           const vault::NoteRow& row);

// The edit lock of the side file at `path`, created on first use and kept for the program's
// life. Paths are compared component by component after normalising, so "a//b/speakers.json"
// and "a/b/speakers.json" share one lock. The lock is not reentrant. Lock order: this lock
// before the voice gallery's lock and before the vault's note lock.
std::shared_ptr<std::mutex> note_lock(AppState& state, const std::filesystem::path& path);

// Sets each segment's speaker name from the matched participants: "Speaker <cluster + 1>" maps
// to the participant's label (a later participant of the same cluster wins); every other
// segment's speaker name is cleared. Nothing else of a segment changes.
void apply_speaker_names(std::vector<vault::TranscriptSegment>& segments,
                         std::span<const voiceid::Participant> participants);

}  // namespace kelvanto::app::pipeline
