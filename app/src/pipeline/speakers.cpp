/*
 * Locates a note's speakers file, hands out one mutex per path, and puts the labels of matched
 * participants on transcript segments. The mutexes live in the app state, so callers that pass the
 * same state and path lock against each other.
 */
#include "kelvanto/app/pipeline/speakers.hpp"

#include <map>
#include <string>

#include "kelvanto/app/pipeline/side_files.hpp"

namespace kelvanto::app::pipeline {
namespace {

// Different spellings of a path have to give the same key: "notes/a/../b/" becomes "notes/b/" and
// then "notes/b". Only the text is compared, so symbolic links are not resolved.
std::filesystem::path lock_key(const std::filesystem::path& path) {
  std::filesystem::path key = path.lexically_normal();
  // A trailing separator leaves an empty last component.
  if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
  return key;
}

}  // namespace

std::optional<std::filesystem::path> speakers_sidecar_path(const std::filesystem::path& vault_root,
                                                           const vault::NoteRow& row) {
  return side_file_path(vault_root, row, voiceid::kSpeakersSidecarName);
}

// The map's own mutex is held just for the lookup, and the caller has to lock the returned one.
// Entries are not removed here, so a later call for the same path gets the same mutex.
std::shared_ptr<std::mutex> note_lock(AppState& state, const std::filesystem::path& path) {
  std::lock_guard guard(state.speakers_locks.mutex);
  auto& slot = state.speakers_locks.value[lock_key(path)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void apply_speaker_names(std::vector<vault::TranscriptSegment>& segments,
                         std::span<const voiceid::Participant> participants) {
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& p : participants) {
    // Clusters count from 0 and speaker labels from 1, so cluster 0 is "Speaker 1". Widening
    // before the addition keeps a narrower cluster number from wrapping at its maximum.
    if (p.matched) names["Speaker " + std::to_string(std::uint64_t{p.cluster} + 1)] = p.label;
  }
  // A segment without a match has its name cleared, so names from an earlier pass do not linger
  // when the participants change.
  for (auto& segment : segments) {
    const auto found = segment.speaker ? names.find(*segment.speaker) : names.end();
    if (found != names.end()) {
      segment.speaker_name = found->second;
    } else {
      segment.speaker_name.reset();
    }
  }
}

}  // namespace kelvanto::app::pipeline
