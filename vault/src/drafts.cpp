/*
 * Sets up a draft for a recording and says where its files live. `create_draft` makes the capture
 * folder, sets disk space aside there, then writes a placeholder note whose header links to the
 * audio path, and indexes that note. The folder and reserve paths are derived from the vault root
 * and the draft id alone, so they can be found again without stored state.
 */
#include "kelvanto/vault/drafts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {

std::string_view recording_file_name(std::optional<std::string_view> format) {
  constexpr std::string_view wav = "wav";
  // The length is compared first, so the walk over three characters stays inside `format`. "WAV"
  // gives audio.wav, while "wave", another word or no value gives audio.flac.
  const bool is_wav = format && format->size() == wav.size() &&
                      std::equal(wav.begin(), wav.end(), format->begin(), [](char expected, char c) {
                        return expected == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
                      });
  return is_wav ? "audio.wav" : "audio.flac";
}

std::string_view recording_file_name() {
  const char* value = std::getenv(std::string(kRecordingFormatVariable).c_str());
  return recording_file_name(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::filesystem::path draft_recording_dir(const std::filesystem::path& root, std::string_view draft_id) {
  return root / ".kelvanto" / "captures" / std::string(draft_id);
}

std::filesystem::path draft_reserve_path(const std::filesystem::path& root, std::string_view draft_id) {
  return draft_recording_dir(root, draft_id) / ".reserve";
}

void release_draft_reserve(const std::filesystem::path& root, std::string_view draft_id) {
  std::error_code ignored;
  // Removing a file that is not there is no error, and other failures are dropped, so releasing
  // twice does no harm.
  std::filesystem::remove(draft_reserve_path(root, draft_id), ignored);
}

namespace {

// Without the reserve the recording still runs; only a full disk would then cost its note.
void reserve_draft_space(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // `posix_fallocate` returns its error number instead of setting `errno`, so `errno` is read only
  // when `open` failed. Either way `failed` ends as 0 or an errno value.
  int failed = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(kDraftReserveBytes));
  if (fd >= 0) ::close(fd);
  if (failed == 0) return;
  base::log::warn("kelvanto_vault::vault", "could not set space aside for the note of {}: {}", path.string(),
                  base::IoError::from_errno(failed).message());
  std::error_code ignored;
  // An allocation that failed may leave a file that is not the full reserve, so it is not kept.
  std::filesystem::remove(path, ignored);
}

}  // namespace

Frontmatter draft_frontmatter(std::string note_id, base::UtcInstant started_at, std::string audio) {
  Frontmatter header;
  header.id = std::move(note_id);
  header.title = default_note_title(started_at);
  header.started_at = started_at;
  header.audio = std::move(audio);
  set_extra_key(header.extra, base::yaml::Node::string("processing_status"),
                base::yaml::Node::string(std::string(kDraftProcessingStatus)));
  return header;
}

std::expected<Draft, VaultError> create_draft(Vault& vault, base::Clock& clock, base::IdSource& ids) {
  Draft draft;
  draft.draft_id = ids.new_ulid();
  draft.recording_dir = draft_recording_dir(vault.root(), draft.draft_id);
  std::error_code error;
  std::filesystem::create_directories(draft.recording_dir, error);
  if (error) return std::unexpected(VaultError::io(base::IoError{error}));
  // Needs the folder made above, since `open` creates the file but not its parents.
  reserve_draft_space(draft_reserve_path(vault.root(), draft.draft_id));

  draft.audio_path = draft.recording_dir / std::string(recording_file_name());
  draft.started_at = clock.now_utc();
  draft.note_id = ids.new_ulid();
  draft.note_path = draft_path(vault.root(), draft.draft_id);

  const Frontmatter header =
      draft_frontmatter(draft.note_id, draft.started_at, rel_path_string(draft.note_path, draft.audio_path));
  const std::string body = render_note_body(std::nullopt, std::nullopt, std::nullopt);
  // The file goes first and the index row second, both from the same header and body, so the row
  // describes what is on disk.
  if (auto written = write_note_file(draft.note_path, header, body); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto indexed = index_note(vault, draft.note_path, header, body, ""); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  return draft;
}

}  // namespace kelvanto::vault
