/*
 * Turns the file references in a note's index row into paths, refusing those that lead out of the
 * vault. The audio and transcript lookups both go through checked_reference, and side_file_path
 * builds on the transcript lookup, so other files beside the transcript depend on the same check.
 */
#include "kelvanto/app/pipeline/side_files.hpp"

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/beside_note.hpp"

namespace kelvanto::app::pipeline {
namespace {

constexpr std::string_view kTarget = "kelvanto_lib::commands";

// An absent reference and a refused one both come back as nothing, so callers handle them alike;
// only the refused one is logged.
std::optional<std::filesystem::path> checked_reference(const std::filesystem::path& vault_root,
                                                       const vault::NoteRow& row,
                                                       const std::optional<std::string>& reference,
                                                       std::string_view what) {
  if (!reference) return std::nullopt;
  auto path = vault::resolve_beside_note_checked(vault_root, row.rel_path, *reference);
  if (!path) {
    base::log::warn(kTarget, "note {}: {} reference \"{}\" leaves the vault; treating it as absent", row.id,
                    what, *reference);
  }
  return path;
}

}  // namespace

std::optional<std::filesystem::path> note_audio_path(const std::filesystem::path& vault_root,
                                                     const vault::NoteRow& row) {
  return checked_reference(vault_root, row, row.audio_rel, "audio");
}

std::optional<std::filesystem::path> note_transcript_path(const std::filesystem::path& vault_root,
                                                          const vault::NoteRow& row) {
  return checked_reference(vault_root, row, row.transcript_rel, "transcript");
}

// The name is placed in the transcript's folder: with a transcript at talks/a/transcript.json, the
// name extra.json gives talks/a/extra.json. Without a usable transcript reference there is no
// folder to go by and the result is empty. Whether the named file exists is not tested.
std::optional<std::filesystem::path> side_file_path(const std::filesystem::path& vault_root,
                                                    const vault::NoteRow& row, std::string_view name) {
  auto transcript = note_transcript_path(vault_root, row);
  if (!transcript) return std::nullopt;
  return transcript->parent_path() / name;
}

}  // namespace kelvanto::app::pipeline
