// Renaming a note: new title, new file name, side folder and references moved along.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/json_value.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/beside_note.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/rename_recovery.hpp"
#include "kelvanto/vault/vault.hpp"
#include "summary_merge_note.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "kelvanto_vault::vault";

VaultError io_error(std::error_code error) {
  return VaultError::io(base::IoError{error});
}

// The file name up to its last "."; a name without one, or whose only dot leads, is all stem.
std::string file_stem_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// A reference into the side folder `from` (written with either separator, relative to the note's
// folder or absolute) repointed to the same place in `to`; any other reference names a file the
// rename did not move and stays as written.
std::string repointed(const std::string& reference, const fs::path& note_path, const fs::path& from,
                      const fs::path& to) {
  std::string slashed = reference;
  std::ranges::replace(slashed, '\\', '/');
  const fs::path target = (note_path.parent_path() / fs::path(slashed)).lexically_normal();
  const fs::path inside = target.lexically_relative(from.lexically_normal());
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return reference;
  return rel_path_string(note_path, to / inside);
}

void repoint_references(Frontmatter& header, const fs::path& note_path, const fs::path& from,
                        const fs::path& to) {
  if (header.audio) header.audio = repointed(*header.audio, note_path, from, to);
  if (!header.transcript) return;
  if (auto* plain = std::get_if<std::string>(&header.transcript->form)) {
    *plain = repointed(*plain, note_path, from, to);
  } else {
    auto& structured = std::get<TranscriptRef::Structured>(header.transcript->form);
    structured.path = repointed(structured.path, note_path, from, to);
  }
}

fs::path journal_path(const fs::path& root, std::string_view note_id) {
  return root / ".kelvanto" / "renames" / (std::string(note_id) + ".json");
}

// Tests stop the process at one step of a rename with KELVANTO_TEST_RENAME_KILL_AT=<step>.
void test_kill_point(int step) {
  const char* kill_at = std::getenv("KELVANTO_TEST_RENAME_KILL_AT");
  if (kill_at != nullptr && std::atoi(kill_at) == step) ::raise(SIGKILL);
}

// Written before anything moves and removed once the note points into the moved folder: a
// journal left behind names a rename to finish, whichever step it stopped at.
std::expected<void, VaultError> write_journal(const fs::path& root, std::string_view note_id,
                                              const fs::path& old_note, const fs::path& note_path,
                                              const fs::path& from, const fs::path& to,
                                              std::string_view title) {
  std::error_code error;
  fs::create_directories(journal_path(root, note_id).parent_path(), error);
  if (error) return std::unexpected(io_error(error));
  base::json::Value entry = base::json::Value::object();
  entry.add("old_note", base::json::Value::string(vault_rel_path(root, old_note)));
  entry.add("note", base::json::Value::string(vault_rel_path(root, note_path)));
  entry.add("from", base::json::Value::string(vault_rel_path(root, from)));
  entry.add("to", base::json::Value::string(vault_rel_path(root, to)));
  entry.add("title", base::json::Value::string(std::string(title)));
  base::AtomicWriteOptions options;
  options.sync_folder = true;
  if (auto written =
          base::write_file_atomically(journal_path(root, note_id), base::json::write_compact(entry), options);
      !written)
    return std::unexpected(VaultError::io(written.error()));
  return {};
}

void remove_journal(const fs::path& root, std::string_view note_id) {
  std::error_code error;
  fs::remove(journal_path(root, note_id), error);
}

std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::system_category());
}

void log_undo_failure(std::string_view note_id, const fs::path& from, const fs::path& to,
                      std::error_code error) {
  base::log::error(kLogTarget, "rename of note {}: could not move {} back to {}: {}", note_id, from.string(),
                   to.string(), base::IoError{error}.message());
}

// A temporary file a crash left in the middle of a write. Only one that no writer has touched
// for a while: another program on the same vault may be writing one right now.
bool is_stale_temp_file(const fs::directory_entry& entry, std::string_view prefix, std::string_view suffix) {
  constexpr auto kQuiet = std::chrono::minutes(1);
  const std::string name = entry.path().filename().string();
  std::error_code error;
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || !entry.is_regular_file(error)) return false;
  const auto written = entry.last_write_time(error);
  return !error && fs::file_time_type::clock::now() - written > kQuiet;
}

void remove_stale(const fs::path& path) {
  std::error_code error;
  if (fs::remove(path, error)) {
    base::log::warn(kLogTarget, "removed the leftover temporary file {}", path.string());
  } else if (error) {
    base::log::warn(kLogTarget, "could not remove the leftover temporary file {}: {}", path.string(),
                    base::IoError{error}.message());
  }
}

void remove_leftover_temp_files(const fs::path& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root / ".kelvanto" / "renames", error)) {
    if (is_stale_temp_file(entry, "", ".tmp")) remove_stale(entry.path());
  }
  const fs::path meetings = root / "meetings";
  for (auto it = fs::recursive_directory_iterator(meetings, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (is_stale_temp_file(*it, ".", ".md.tmp")) remove_stale(it->path());
  }
}

}  // namespace

// The journal comes first, so a crash at any later step leaves one that
// `finish_interrupted_renames` completes: the note file takes its new name, its references still
// good beside it; then the folder moves; then the note is rewritten to point into it; the index
// comes last.
std::expected<NoteRow, VaultError> Vault::rename_note(std::string_view note_id, std::string_view title) {
  const std::shared_ptr<NoteLock> lock = note_lock(note_id);
  std::lock_guard edit(*lock);

  auto note = read_indexed_note(*this, note_id);
  if (!note) return std::unexpected(std::move(note.error()));
  const fs::path folder = note->path.parent_path();
  const std::string current_stem = file_stem_of(note->path);
  const NoteFileSlug slug = note_file_slug(title, note->frontmatter.started_at);

  // Until the new file exists and is indexed nobody else may settle on its name.
  std::unique_lock naming(note_locks_->naming_mutex());
  const std::string new_stem =
      unique_note_file_name(folder, note_file_stamp(note->frontmatter.started_at), slug.slug, current_stem);
  const fs::path new_path = folder / (new_stem + ".md");
  const fs::path old_side = folder / current_stem;
  const fs::path new_side = folder / new_stem;
  const bool renamed = new_stem != current_stem;

  std::error_code error;
  bool moved_note = false;
  bool moved_side_folder = false;
  // Puts back whatever moved, so a failed rename leaves the note as it was.
  const auto undo = [&] {
    if (moved_side_folder) {
      if (const auto back = move_no_replace(new_side, old_side))
        log_undo_failure(note_id, new_side, old_side, back);
    }
    remove_journal(root_, note_id);
    if (moved_note) {
      if (!write_note_file(new_path, note->frontmatter, note->body))
        base::log::error(kLogTarget, "rename of note {}: could not restore {}", note_id, new_path.string());
      if (const auto back = move_no_replace(new_path, note->path))
        log_undo_failure(note_id, new_path, note->path, back);
    }
  };

  if (renamed) {
    if (auto journal = write_journal(root_, note_id, note->path, new_path, old_side, new_side, slug.title);
        !journal)
      return std::unexpected(std::move(journal.error()));
    if (const auto moved = move_no_replace(note->path, new_path)) {
      remove_journal(root_, note_id);
      return std::unexpected(io_error(moved));
    }
    moved_note = true;
    test_kill_point(1);
    if (fs::symlink_status(old_side, error).type() != fs::file_type::not_found) {
      test_kill_point(2);
      if (const auto moved = move_no_replace(old_side, new_side)) {
        undo();
        return std::unexpected(io_error(moved));
      }
      moved_side_folder = true;
      test_kill_point(3);
    }
  }

  Frontmatter header = note->frontmatter;
  header.title = slug.title;
  repoint_references(header, new_path, old_side, new_side);
  if (auto written = write_note_file(new_path, header, note->body); !written) {
    undo();
    return std::unexpected(std::move(written.error()));
  }
  test_kill_point(4);
  remove_journal(root_, note_id);
  test_kill_point(5);

  const std::string transcript_text = split_transcript_section(note->body).value_or("");
  auto indexed = index_note(*this, new_path, header, note->body, transcript_text);
  if (!indexed) {
    undo();
    if (!renamed && !write_note_file(new_path, note->frontmatter, note->body))
      base::log::error(kLogTarget, "rename of note {}: could not restore {}", note_id, new_path.string());
    return std::unexpected(std::move(indexed.error()));
  }
  naming.unlock();
  return read_back_row(*this, note_id);
}

std::size_t finish_interrupted_renames(Vault& vault) {
  const fs::path journals = vault.root() / ".kelvanto" / "renames";
  std::error_code error;
  std::size_t finished = 0;
  for (const auto& entry : fs::directory_iterator(journals, error)) {
    const fs::path path = entry.path();
    if (path.extension() != ".json") continue;
    const std::string note_id = path.stem().string();
    std::optional<base::json::Value> value;
    if (const auto text = base::read_whole_file(path, 64 * 1024)) {
      if (auto parsed = base::json::parse(*text)) value = std::move(*parsed);
    }
    const auto string_field = [&](std::string_view key) -> std::optional<std::string> {
      const base::json::Value* found = value && value->is_object() ? value->find(key) : nullptr;
      if (found == nullptr || !found->is_string()) return std::nullopt;
      return found->as_string();
    };
    const auto field = [&](std::string_view key) -> std::optional<fs::path> {
      const auto text = string_field(key);
      // Only places inside the vault, as a journal is outside input like any other file here.
      if (!text) return std::nullopt;
      return resolve_beside_note_checked(vault.root(), ".kelvanto/renames/x", "../../" + *text);
    };
    const auto old_note = field("old_note");
    const auto note_path = field("note");
    const auto from = field("from");
    const auto to = field("to");
    const std::optional<std::string> title = string_field("title");
    std::error_code status;
    // The note file had not moved yet: nothing of the rename happened.
    const bool started =
        note_path && fs::is_regular_file(*note_path, status) && !(old_note && fs::exists(*old_note, status));
    if (started && from && to) {
      // Forward from wherever it stopped: the folder follows the note file, then the note
      // points into it and carries its new title.
      if (fs::exists(*from, status) && !fs::exists(*to, status)) {
        if (const auto moved = move_no_replace(*from, *to)) {
          base::log::warn(kLogTarget, "could not finish the rename of note {}: moving {} to {}: {}", note_id,
                          from->string(), to->string(), base::IoError{moved}.message());
          continue;
        }
      }
      auto note = read_note_file(*note_path);
      if (!note) {
        base::log::warn(kLogTarget, "could not finish the rename of note {}: {}", note_id,
                        note.error().message());
        continue;
      }
      Frontmatter header = note->frontmatter;
      repoint_references(header, *note_path, *from, *to);
      if (title) header.title = *title;
      if (!(header == note->frontmatter)) {
        if (auto written = write_note_file(*note_path, header, note->body); !written) {
          base::log::warn(kLogTarget, "could not finish the rename of note {}: {}", note_id,
                          written.error().message());
          continue;
        }
      }
      ++finished;
      base::log::warn(kLogTarget, "finished the interrupted rename of note {}", note_id);
    }
    remove_journal(vault.root(), note_id);
  }
  remove_leftover_temp_files(vault.root());
  return finished;
}

}  // namespace kelvanto::vault
