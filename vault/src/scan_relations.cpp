/*
 * Gathers the relational extractions for a list of notes. Each note's side file is found, parsed,
 * compared with the note's own id and then verified against the vault. Whatever fails one of these
 * steps is left out, so one bad file does not keep the others from being collected.
 */
#include "scan_relations.hpp"

#include <algorithm>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/relations_transcript.hpp"
#include "kelvanto/vault/scan.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::string_view kLogTarget = "kelvanto_vault::vault";

std::optional<RelationalExtraction> valid_extraction(Vault& vault, const std::filesystem::path& note_path) {
  const std::filesystem::path side_file = relations_side_file(note_path);
  // A side file without a stamp ends the check quietly; the failures further down each log a
  // warning.
  if (!file_stamp(side_file)) return std::nullopt;
  auto extraction = read_relational_extraction(side_file);
  if (!extraction) {
    base::log::warn(kLogTarget, "ignoring invalid relational sidecar {}; stale rows will be removed: {}",
                    side_file.string(), extraction.error().message());
    return std::nullopt;
  }
  auto note = read_note_file(note_path);
  if (!note) {
    base::log::warn(kLogTarget, "ignoring relational sidecar {} for unreadable note: {}", side_file.string(),
                    note.error().message());
    return std::nullopt;
  }
  // The id in the frontmatter decides, not the path: a side file that ended up beside another note
  // would otherwise bring in rows for the wrong meeting.
  if (extraction->meeting_id != note->frontmatter.id) {
    base::log::warn(kLogTarget, "ignoring relational sidecar {}: meeting_id {} does not match note {}",
                    side_file.string(), extraction->meeting_id, note->frontmatter.id);
    return std::nullopt;
  }
  // The check that needs the vault comes last, once the two files are known to belong together.
  if (auto verified = verify_relational_extraction(vault, *extraction); !verified) {
    base::log::warn(kLogTarget, "ignoring invalid relational sidecar {}; stale rows will be removed: {}",
                    side_file.string(), verified.error().message());
    return std::nullopt;
  }
  return std::move(*extraction);
}

}  // namespace

std::vector<RelationalExtraction> collect_relational_extractions(
    Vault& vault, std::span<const std::filesystem::path> notes) {
  std::vector<RelationalExtraction> extractions;
  for (const std::filesystem::path& path : notes) {
    if (std::optional<RelationalExtraction> extraction = valid_extraction(vault, path)) {
      extractions.push_back(std::move(*extraction));
    }
  }
  // Stable, so notes that share an id keep the order they have in `notes`.
  std::stable_sort(extractions.begin(), extractions.end(),
                   [](const RelationalExtraction& a, const RelationalExtraction& b) {
                     return a.meeting_id < b.meeting_id;
                   });
  return extractions;
}

}  // namespace kelvanto::vault
