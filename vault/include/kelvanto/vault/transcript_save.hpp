#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_rows.hpp"

// Storing a note's transcript: transcript.json in the note's side folder, the header reference,
// the "## Transcript" section and the index row, optionally with the first generated summary.
namespace kelvanto::vault {

class Vault;

inline constexpr std::string_view kTranscribedStatus = "transcribed";
inline constexpr std::string_view kTranscriptionFailedStatus = "transcription_failed";

// A generated summary as the post-recording pipeline hands it over.
struct MeetingSummary {
  std::optional<std::string> title;
  std::string body_md;
  std::vector<std::string> tags;
  ExtraMap extra;  // e.g. action_items, decisions, meeting_type, meeting_type_source
};

// A transcript file as a writer read it: its path and the SHA-256 (lower-case hex) of its bytes,
// empty when there was no file.
struct TranscriptIdentity {
  std::filesystem::path path;
  std::string sha256;
};

// The identity of the file at `path` now; an unreadable file counts as absent.
TranscriptIdentity transcript_identity(const std::filesystem::path& path);

// What a transcript save writes.
struct TranscriptSave {
  std::string document;          // transcript.json's bytes, written unchanged
  std::string transcript_md;     // the text under "## Transcript"
  std::string transcript_plain;  // what full-text search indexes
  std::string model;
  std::optional<std::string> language;
  std::optional<MeetingSummary> summary;
  // When set, nothing is written unless the file still has this identity, checked under the
  // note's edit lock: a save the user made in between wins (a `TranscriptChanged` error).
  std::optional<TranscriptIdentity> unless_changed;
};

// Writes <side folder>/transcript.json atomically, points the header at it, rewrites the
// transcript section, merges the summary when given, marks the note "transcribed" and
// re-indexes it. Under the note's edit lock; returns the re-read index row.
std::expected<NoteRow, VaultError> save_transcript(Vault& vault, std::string_view note_id,
                                                   TranscriptSave save,
                                                   base::Clock& clock = base::system_clock(),
                                                   base::IdSource& ids = base::random_id_source());

// A transcription job for the note ended without a transcript: a note still marked as
// transcribing is marked "transcription_failed", and the placeholder that promised a transcript
// gives way to a line saying it failed and why. Any other note is left as it is. Under the note's
// edit lock.
std::expected<void, VaultError> mark_transcription_failed(Vault& vault, std::string_view note_id,
                                                          std::string_view message);

// The note's index row, or nothing when the index has none.
std::expected<std::optional<NoteRow>, VaultError> note_row(Vault& vault, std::string_view note_id);

// The stored list's manual items and the entries it does not model (a person's plain-string
// item) first, then the incoming items whose text no manual item already has, each stripped of
// `source`, `done` and `status` so it starts out generated.
std::vector<base::yaml::Node> keep_manual_entries(const base::yaml::Node* stored,
                                                  const base::yaml::Node* incoming);

}  // namespace kelvanto::vault
