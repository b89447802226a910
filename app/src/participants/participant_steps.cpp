/*
 * Opens a note's participants for editing and carries a change back to the places that repeat it.
 * open_note_speakers finds the side file, locks it and reads it; a command then changes the list
 * in memory, calls save_participants, and last write_back, which updates the note header and the
 * transcript. The side file is the one write whose failure reaches the caller. The other functions
 * fill in fingerprints from the gallery, find a participant by cluster, and load or cut the note's
 * audio.
 */
#include "participant_steps.hpp"

#include <fmt/format.h>

#include "../notes/note_access.hpp"
#include "kelvanto/app/pipeline/participant_frontmatter.hpp"
#include "kelvanto/app/pipeline/side_files.hpp"
#include "kelvanto/app/pipeline/speakers.hpp"
#include "kelvanto/app/pipeline/wav_clip.hpp"
#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace kelvanto::app::participants {
namespace {

using people::kCommandsLogTarget;

// Two levels of result: the outer error means the lookup itself failed, while an empty inner
// optional means there is no such note. Callers must check both before dereferencing twice.
std::expected<std::optional<vault::NoteRow>, std::string> row_of(vault::Vault& vault, std::string_view note_id) {
  auto row = vault::note_row(vault, note_id);
  if (!row) return std::unexpected(row.error().message());
  return std::move(*row);
}

// The transcript's speaker names in line with the participants; a transcript that is missing
// or unreadable is left alone.
std::expected<void, std::string> sync_transcript_speaker_names(vault::Vault& vault, std::string_view note_id,
                                                               std::span<const voiceid::Participant> participants) {
  auto row = row_of(vault, note_id);
  if (!row) return std::unexpected(row.error());
  // No row, no transcript path and an unreadable document all count as success, so only failures
  // to look up, serialize or write reach the log in write_back.
  if (!*row) return {};
  const auto path = pipeline::note_transcript_path(vault.root(), **row);
  if (!path) return {};
  auto document = vault::TranscriptDocument::from_json(*path);
  if (!document) return {};
  pipeline::apply_speaker_names(document->segments, participants);
  auto text = document->to_json();
  if (!text) return std::unexpected(fmt::format("json: {}", text.error().message));
  // The transcript is rewritten even when no name changed. The atomic write means a failure
  // partway leaves the previous file in place.
  if (auto written = base::write_file_atomically(*path, *text); !written)
    return std::unexpected(fmt::format("io: {}", written.error().message()));
  return {};
}

}  // namespace

// The returned edit owns the lock, so a caller must keep it alive until its last write. A failure
// after locking destroys `edit` and thereby releases the lock.
std::expected<NoteSpeakersEdit, std::string> open_note_speakers(const CommandContext& context, std::string_view note_id) {
  auto scope = people::people_scope(context);
  if (!scope) return std::unexpected(scope.error());
  auto row = row_of(*scope->vault, note_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoTranscript));
  auto path = pipeline::speakers_sidecar_path(scope->vault->root(), **row);
  if (!path) return std::unexpected(std::string(kNoTranscript));
  // Values follow the field order of the struct. `scope` and `row` are moved from here, so later
  // lines must go through `edit`; the path was worked out beforehand because it needs both.
  NoteSpeakersEdit edit{std::move(*scope), std::string(note_id), std::move(**row), std::move(*path), nullptr, {}, {}};
  edit.mutex = pipeline::note_lock(*edit.scope.state, edit.path);
  // Taken before the side file is read; reading first would let another holder change the file in
  // between, and the later save would undo that change. The struct declares `mutex` before `lock`,
  // so the lock is released before the mutex can be destroyed.
  edit.lock = std::unique_lock(*edit.mutex);
  auto stored = voiceid::read_speakers_sidecar(edit.path);
  if (!stored) return std::unexpected(stored.error().message());
  // A missing list is an error, but a stored list with no participants passes and gives an empty
  // vector.
  if (!*stored) return std::unexpected(std::string(kNoSpeakers));
  edit.participants = std::move((*stored)->participants);
  return edit;
}

void hydrate_note_centroids(AppState& state, std::string_view note_id, std::vector<voiceid::Participant>& participants) {
  // Declared outside the block and started as an empty success, so the gallery mutex covers only
  // the query, not the logging and filling below.
  voiceid::Result<std::map<std::string, voiceid::Voiceprint>> centroids = std::map<std::string, voiceid::Voiceprint>{};
  {
    std::lock_guard lock(state.gallery_writer->mutex);
    if (!state.gallery_writer->value) return;
    centroids = voiceid::Gallery::note_centroids(state.gallery_writer->value->connection(), note_id);
  }
  // Not fatal: the participants keep the fingerprints they have, and the caller is not told.
  if (!centroids) {
    base::log::warn(kCommandsLogTarget, "voice-id: hydrating note centroids for {} failed: {}", note_id,
                    centroids.error().message());
    return;
  }
  for (auto& participant : participants) {
    // A fingerprint already present wins over the gallery's. For an empty one, cluster 4 looks up
    // the key "c4", and without such a slot it stays empty.
    if (!participant.fingerprint.empty()) continue;
    if (const auto found = centroids->find(fmt::format("c{}", participant.cluster)); found != centroids->end())
      participant.fingerprint = found->second;
  }
}

std::expected<void, std::string> save_participants(const NoteSpeakersEdit& edit) {
  if (auto written = voiceid::write_speakers_sidecar(edit.participants, edit.path); !written)
    return std::unexpected(written.error().message());
  return {};
}

// Call it after save_participants. It returns nothing, because the side file already holds the
// change: the header result is dropped, the transcript is tried regardless, and its failure is
// only logged.
void write_back(NoteSpeakersEdit& edit) {
  (void)pipeline::write_participant_frontmatter(*edit.scope.vault, edit.note_id, edit.participants);
  if (auto synced = sync_transcript_speaker_names(*edit.scope.vault, edit.note_id, edit.participants); !synced)
    base::log::warn(kCommandsLogTarget, "KVT-275: failed to sync transcript speaker_name for {}: {}", edit.note_id,
                    synced.error());
}

std::optional<std::vector<float>> load_note_audio(const NoteSpeakersEdit& edit) {
  const auto path = pipeline::note_audio_path(edit.scope.vault->root(), edit.row);
  if (!path) return std::nullopt;
  auto audio = transcriber::load_audio_mono_16k(*path);
  if (!audio) return std::nullopt;
  return std::move(audio->samples);
}

// The pointer refers into the caller's vector and goes stale once that vector is erased from,
// grown or replaced.
std::expected<voiceid::Participant*, std::string> participant_of(std::vector<voiceid::Participant>& participants,
                                                                  std::uint32_t cluster) {
  const auto found = std::ranges::find(participants, cluster, &voiceid::Participant::cluster);
  if (found == participants.end()) return std::unexpected(fmt::format("no participant with cluster {}", cluster));
  return &*found;
}

std::optional<voiceid::SampleClip> first_range_clip(std::span<const float> audio, const voiceid::Participant& p) {
  if (audio.empty() || p.samples_ms.empty()) return std::nullopt;
  const auto start = static_cast<std::int64_t>(p.samples_ms.front().start_ms);
  const auto end = static_cast<std::int64_t>(p.samples_ms.front().end_ms);
  auto wav = pipeline::encode_wav_clip(audio, start, end);
  if (!wav) return std::nullopt;
  // The reported end is capped at kMaxClipMs after the start: a range from 5000 to 5800 keeps 5800
  // unless kMaxClipMs is below 800. The 64-bit values above keep the sum from wrapping.
  return voiceid::SampleClip{std::move(*wav), "wav", start, std::min(end, start + pipeline::kMaxClipMs)};
}

}  // namespace kelvanto::app::participants
