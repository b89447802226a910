/*
 * Finds notes by id, extracts the user's own notes from them and edits their calendar data.
 * read_note_and_row is the base of the others: it takes the path from the index, reads the file,
 * and searches the folder when the file has been renamed. set_note_calendar holds the note's lock
 * from the read until the index is updated, while the plain reads take no note lock.
 * apply_note_calendar changes only the header in memory and reports whether a write is needed.
 */
#include "kelvanto/vault/note_reads.hpp"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_body.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;

// How often a note gone from its row's path is looked for again, with a pause growing by this much.
constexpr int kRenameAttempts = 6;
// The pauses are 5, 10, 15, 20 and 25 ms, 75 ms in all, since the sixth attempt returns without
// sleeping.
constexpr std::chrono::milliseconds kRenamePause{5};

// Serves as a comparison value, so a read that failed because the file is missing can be told from
// other failures.
const VaultError& missing_file() {
  static const VaultError error = VaultError::io(base::IoError::from_errno(ENOENT));
  return error;
}

// A link whose target is missing still counts as present, because the link itself is examined. A
// look-up that fails for another reason, such as denied access, gives a different type and does
// not count as gone.
bool gone(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

// The note file in `folder` whose header holds `note_id`. A rename keeps a note in its folder and
// its name's start-time stamp, so names with the stamp are read first.
std::optional<Note> find_renamed_note(const fs::path& folder, std::string_view stamp,
                                      std::string_view note_id) {
  std::vector<fs::path> stamped;
  std::vector<fs::path> others;
  std::error_code error;
  // A folder that cannot be opened gives an empty loop, and the search ends without a result.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || entry.path().extension() != ".md") continue;
    (name.starts_with(stamp) ? stamped : others).push_back(entry.path());
  }
  for (const std::vector<fs::path>* names : {&stamped, &others}) {
    for (const fs::path& path : *names) {
      auto note = read_note_file(path);
      // The header decides, not the file name. A file that cannot be read or parsed is passed over
      // and the search goes on.
      if (note && note->frontmatter.id == note_id) return std::move(*note);
    }
  }
  return std::nullopt;
}

}  // namespace

// The result is empty both when the heading is missing and when only line breaks follow it. Line
// breaks are cut at both ends but kept inside: two breaks, "  a", a break, "b" and a final break
// give "  a", a break and "b".
std::optional<std::string> manual_notes_of(std::string_view body) {
  const std::optional<std::size_t> heading = find_heading(body, kMyNotesHeading);
  if (!heading) return std::nullopt;
  const std::size_t start = *heading + kMyNotesHeading.size();
  const std::optional<std::size_t> end = next_section_start(body, start);
  std::string_view content = body.substr(start, end ? *end - start : std::string_view::npos);
  // Only line breaks go: leading spaces of the first line are the user's indentation.
  const std::size_t first = content.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  content = content.substr(first, content.find_last_not_of("\r\n") - first + 1);
  return std::string(content);
}

bool apply_note_calendar(Frontmatter& header, const std::optional<base::yaml::Node>& calendar,
                         std::optional<std::string_view> event_title) {
  const base::yaml::Node key = base::yaml::Node::string("calendar");
  // No calendar means that the key is removed; the title is left alone, even when an event title
  // is given.
  if (!calendar) return remove_extra_key(header.extra, key).has_value();

  bool changed = false;
  const base::yaml::Node* current = find_extra_key(header.extra, "calendar");
  // An equal value is not set again, so that the function can return false and spare the caller a
  // write.
  if (current == nullptr || !(*current == *calendar)) {
    set_extra_key(header.extra, key, *calendar);
    changed = true;
  }
  if (event_title) {
    const std::string_view title = base::unicode::trim(*event_title);
    // Only a placeholder gives way to the event's title: "Untitled" becomes "Budget sync", while
    // "Team lunch" stays.
    if (!title.empty() && title != header.title && is_placeholder_title(header.title)) {
      header.title = std::string(title);
      changed = true;
    }
  }
  return changed;
}

std::expected<NoteAndRow, VaultError> read_note_and_row(Vault& vault, std::string_view note_id) {
  for (int attempt = 1;; ++attempt) {
    // The row is fetched anew on each attempt, since the index may have caught up with a rename
    // during the pause. The index is used within this statement only, not across the file read or
    // the sleep.
    std::expected<std::optional<NoteRow>, VaultError> row = vault.lock_index()->get_note(note_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // An id without a row fails at once; only a missing file is worth another attempt.
    if (!*row) return std::unexpected(VaultError::note_not_found(note_id));
    const fs::path path = vault.root() / (*row)->rel_path;
    auto note = read_note_file(path);
    if (note) return NoteAndRow{std::move(**row), std::move(*note)};
    // Missing when it was read, or now: a rename back may already have brought it back.
    if (note.error() != missing_file() && !gone(path)) return std::unexpected(std::move(note.error()));
    // Another program renames it: the file has its new name before the index row follows.
    if (auto moved = find_renamed_note(path.parent_path(), note_file_stamp((*row)->started_at), note_id)) {
      (*row)->rel_path = vault_rel_path(vault.root(), moved->path);
      (*row)->title = moved->frontmatter.title;
      return NoteAndRow{std::move(**row), std::move(*moved)};
    }
    if (attempt == kRenameAttempts) return std::unexpected(VaultError::note_not_found(note_id));
    std::this_thread::sleep_for(kRenamePause * attempt);
  }
}

std::expected<Note, VaultError> read_note(Vault& vault, std::string_view note_id) {
  auto found = read_note_and_row(vault, note_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->note);
}

std::expected<std::optional<std::string>, VaultError> read_manual_notes(Vault& vault,
                                                                        std::string_view note_id) {
  auto note = read_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  return manual_notes_of(note->body);
}

std::expected<bool, VaultError> set_note_calendar(Vault& vault, std::string_view note_id,
                                                  const std::optional<base::yaml::Node>& calendar,
                                                  std::optional<std::string_view> event_title) {
  const std::shared_ptr<NoteLock> note_lock = vault.note_lock(note_id);
  // The lock is taken before the note is read, so another holder cannot change the file between
  // this read and the write. The shared pointer is declared first and so outlives the guard that
  // unlocks it.
  std::lock_guard edit(*note_lock);
  auto note = read_note(vault, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  // False tells the caller that the note already was as requested; neither file nor index is
  // touched.
  if (!apply_note_calendar(note->frontmatter, calendar, event_title)) return false;

  if (auto written = write_note_file(note->path, note->frontmatter, note->body); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const std::string transcript = split_transcript_section(note->body).value_or("");
  // The index follows the file: if this step fails, the caller gets an error although the file
  // already holds the change.
  if (auto indexed = index_note(vault, note->path, note->frontmatter, note->body, transcript); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  return true;
}

}  // namespace kelvanto::vault
