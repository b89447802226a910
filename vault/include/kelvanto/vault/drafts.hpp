#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// The draft note and recording folder reserved when a recording starts or an audio file is
// imported, until finalisation moves them under meetings/.
namespace kelvanto::vault {

// Disk space a draft sets aside when it is created and gives back when it becomes a note, so a
// recording that fills the disk still gets its note.
inline constexpr std::uint64_t kDraftReserveBytes = 256 * 1024;

// "wav" in any letter case makes new recordings WAV files; any other value or none keeps FLAC.
inline constexpr std::string_view kRecordingFormatVariable = "KELVANTO_RECORDING_FORMAT";
inline constexpr std::string_view kDraftProcessingStatus = "recording";

// What reserving a draft gives back. Every path is under the vault root as the vault was opened.
struct Draft {
  std::string draft_id;                 // names the draft note and the recording folder
  std::string note_id;                  // the header `id`, kept by the note for life; differs from draft_id
  std::filesystem::path note_path;      // <root>/.kelvanto/captures/<draft id>.md
  std::filesystem::path recording_dir;  // <root>/.kelvanto/captures/<draft id>/
  std::filesystem::path audio_path;     // the file the recorder is to write inside recording_dir
  base::UtcInstant started_at;          // also the header's `started_at`

  friend bool operator==(const Draft&, const Draft&) = default;
};
// The name the recording side uses for the same record.
using CaptureDraft = Draft;

// "audio.wav" or "audio.flac" for a value of the format variable (none when it is not set).
std::string_view recording_file_name(std::optional<std::string_view> format);
// The same, from the process environment.
std::string_view recording_file_name();

// <root>/.kelvanto/captures/<draft id>/
std::filesystem::path draft_recording_dir(const std::filesystem::path& root, std::string_view draft_id);

// <root>/.kelvanto/captures/<draft id>/.reserve: the space set aside, as a file of that size.
std::filesystem::path draft_reserve_path(const std::filesystem::path& root, std::string_view draft_id);
// Removes the reserve; nothing when there is none.
void release_draft_reserve(const std::filesystem::path& root, std::string_view draft_id);

// The header of a new draft note: default title, no end, audio beside it, `processing_status`
// "recording".
Frontmatter draft_frontmatter(std::string note_id, base::UtcInstant started_at, std::string audio);

class Vault;

// Reserves a draft: its recording folder, the space set aside, the draft note (new-note body, header from
// `draft_frontmatter`) and its index row. Nothing is cleaned up after a failure. The clock and
// id source default to the real ones.
std::expected<Draft, VaultError> create_draft(Vault& vault, base::Clock& clock = base::system_clock(),
                                              base::IdSource& ids = base::random_id_source());

}  // namespace kelvanto::vault
