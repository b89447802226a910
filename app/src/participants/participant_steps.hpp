#pragma once

// What every participant command shares: the note's speakers side file under its lock, the
// fingerprints the gallery kept for the note, the write-back to header and transcript, the
// note's audio.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../people/people_access.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/voiceid/participant.hpp"

namespace kelvanto::app::participants {

inline constexpr std::string_view kNoTranscript = "note has no transcript";
inline constexpr std::string_view kNoSpeakers = "no speakers identified for this recording";

// One note's participants, read under the side file's lock, which lives as long as this does.
struct NoteSpeakersEdit {
  people::PeopleScope scope;
  std::string note_id;
  vault::NoteRow row;
  std::filesystem::path path;
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
  std::vector<voiceid::Participant> participants;
};

std::expected<NoteSpeakersEdit, std::string> open_note_speakers(const CommandContext& context, std::string_view note_id);

// Fills empty fingerprints from the note's centroid slots ("c<cluster>").
void hydrate_note_centroids(AppState& state, std::string_view note_id, std::vector<voiceid::Participant>& participants);

// Writes the side file; the gallery-error text on failure.
std::expected<void, std::string> save_participants(const NoteSpeakersEdit& edit);

// After the side file: the note header's participant keys, then the transcript's speaker names.
void write_back(NoteSpeakersEdit& edit);

// The note's recording at 16 kHz mono; none when missing or undecodable.
std::optional<std::vector<float>> load_note_audio(const NoteSpeakersEdit& edit);

// The first participant of the cluster, or "no participant with cluster {}".
std::expected<voiceid::Participant*, std::string> participant_of(std::vector<voiceid::Participant>& participants,
                                                                  std::uint32_t cluster);

// The participant's first sample range as a clip of the 16 kHz audio.
std::optional<voiceid::SampleClip> first_range_clip(std::span<const float> audio, const voiceid::Participant& p);

}  // namespace kelvanto::app::participants
