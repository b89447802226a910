// Renaming a note: new title, new file name, side folder and references moved along.
#include <mutex>
#include <system_error>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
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

}  // namespace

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
  bool moved_side_folder = false;
  if (renamed && fs::symlink_status(old_side, error).type() != fs::file_type::not_found) {
    fs::rename(old_side, new_side, error);
    if (error) return std::unexpected(io_error(error));
    moved_side_folder = true;
  }

  Frontmatter header = note->frontmatter;
  header.title = slug.title;
  repoint_references(header, new_path, new_side);
  if (auto written = write_note_file(new_path, header, note->body); !written) {
    // The old file still points into the old folder: put the folder back so its links hold.
    if (moved_side_folder) {
      std::error_code back;
      fs::rename(new_side, old_side, back);
      if (back)
        base::log::error(kLogTarget, "rename of note {}: could not move {} back to {}: {}", note_id,
                         new_side.string(), old_side.string(), base::IoError{back}.message());
    }
    return std::unexpected(std::move(written.error()));
  }

  // The old name is free once its file is gone, while the index row still names it: another note
  // settling on it then would have its indexing drop this note's rows. Held until re-indexed.
  if (renamed) {
    fs::remove(note->path, error);
    if (error)
      base::log::warn(kLogTarget, "rename of note {}: old file {} stays: {}", note_id, note->path.string(),
                      base::IoError{error}.message());
  }
  const std::string transcript_text = split_transcript_section(note->body).value_or("");
  auto indexed = index_note(*this, new_path, header, note->body, transcript_text);
  naming.unlock();
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  return read_back_row(*this, note_id);
}

}  // namespace kelvanto::vault
