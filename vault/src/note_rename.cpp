// Renaming a note: new title, new file name, side folder and references moved along.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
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

// The last component of a stored reference, whichever separator it was written with.
std::string_view reference_file_name(std::string_view reference) {
  const auto separator = reference.find_last_of("/\\");
  return separator == std::string_view::npos ? reference : reference.substr(separator + 1);
}

std::string repointed(std::string_view reference, const fs::path& note_path, const fs::path& side_folder) {
  return rel_path_string(note_path, side_folder / fs::path(reference_file_name(reference)));
}

void repoint_references(Frontmatter& header, const fs::path& note_path, const fs::path& side_folder) {
  if (header.audio) header.audio = repointed(*header.audio, note_path, side_folder);
  if (!header.transcript) return;
  if (auto* plain = std::get_if<std::string>(&header.transcript->form)) {
    *plain = repointed(*plain, note_path, side_folder);
  } else {
    auto& structured = std::get<TranscriptRef::Structured>(header.transcript->form);
    structured.path = repointed(structured.path, note_path, side_folder);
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

// Written before the side folder moves and removed once the note points into the moved folder:
// a journal left behind names a rename to finish.
std::expected<void, VaultError> write_journal(const fs::path& root, std::string_view note_id,
                                              const fs::path& note_path, const fs::path& from,
                                              const fs::path& to) {
  std::error_code error;
  fs::create_directories(journal_path(root, note_id).parent_path(), error);
  if (error) return std::unexpected(io_error(error));
  base::json::Value entry = base::json::Value::object();
  entry.add("note", base::json::Value::string(vault_rel_path(root, note_path)));
  entry.add("from", base::json::Value::string(vault_rel_path(root, from)));
  entry.add("to", base::json::Value::string(vault_rel_path(root, to)));
  if (auto written =
          base::write_file_atomically(journal_path(root, note_id), base::json::write_compact(entry));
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

}  // namespace

// The steps are ordered so that a crash between any two leaves a note whose references hold, or
// (after the side folder moved) a journal that `finish_interrupted_renames` completes: the note
// file takes its new name first, its references still good beside it; then the folder moves
// under the journal; then the note is rewritten to point into it; the index comes last.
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
    if (const auto moved = move_no_replace(note->path, new_path)) return std::unexpected(io_error(moved));
    moved_note = true;
    test_kill_point(1);
    if (fs::symlink_status(old_side, error).type() != fs::file_type::not_found) {
      if (auto journal = write_journal(root_, note_id, new_path, old_side, new_side); !journal) {
        undo();
        return std::unexpected(std::move(journal.error()));
      }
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
  repoint_references(header, new_path, new_side);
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
    const auto field = [&](std::string_view key) -> std::optional<fs::path> {
      const base::json::Value* found = value && value->is_object() ? value->find(key) : nullptr;
      if (found == nullptr || !found->is_string()) return std::nullopt;
      // Only places inside the vault, as a journal is outside input like any other file here.
      return resolve_beside_note_checked(vault.root(), ".kelvanto/renames/x", "../../" + found->as_string());
    };
    const auto note_path = field("note");
    const auto from = field("from");
    const auto to = field("to");
    std::error_code status;
    if (note_path && from && to && !fs::exists(*from, status) && fs::is_directory(*to, status)) {
      // The folder moved, the note still points at its old place.
      auto note = read_note_file(*note_path);
      if (note) {
        repoint_references(note->frontmatter, *note_path, *to);
        if (auto written = write_note_file(*note_path, note->frontmatter, note->body); !written) {
          base::log::warn(kLogTarget, "could not finish the rename of note {}: {}", note_id,
                          written.error().message());
          continue;
        }
        ++finished;
        base::log::warn(kLogTarget, "finished the interrupted rename of note {}", note_id);
      }
    }
    remove_journal(vault.root(), note_id);
  }
  return finished;
}

}  // namespace kelvanto::vault
