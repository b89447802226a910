/*
 * Prepares transcript content for the vault and saves it. The enriched save works on its own copy
 * of the document, so the schema version, ids and stamps set here never reach the caller's
 * document. It serialises and hashes that copy, then passes the identity last stored in the
 * working copy as the condition for the save. A successful save refreshes that identity for the
 * next one.
 */
#include "kelvanto/app/pipeline/transcript_persist.hpp"

#include <fmt/format.h>

#include "kelvanto/base/sha256.hpp"
#include "kelvanto/vault/beside_note.hpp"

namespace kelvanto::app::pipeline {

std::expected<std::string, base::json::Error> serialize_transcript_document(
    const vault::TranscriptDocument& document) {
  return document.to_json();
}

// An empty segment still adds its separator: "a", "" and "b" give "a", two spaces, "b". No
// segments give an empty string.
std::string transcript_plain_text(std::span<const vault::TranscriptSegment> segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += ' ';
    text += segments[i].text;
  }
  return text;
}

PersistOutcome persist_enriched_note(vault::Vault& vault, std::string_view note_id,
                                     TranscriptWorkingCopy& copy,
                                     std::optional<vault::MeetingSummary> summary) {
  vault::TranscriptDocument document = copy.document;
  if (copy.user_edited) {
    document.schema_version = 1;
    // Only missing ids are filled in, by position from zero, so the third segment becomes seg-2.
    // Ids already present stay as they are.
    for (std::size_t i = 0; i < document.segments.size(); ++i) {
      if (!document.segments[i].id) document.segments[i].id = fmt::format("seg-{}", i);
    }
  } else {
    document.stamp_machine_output();
  }
  auto bytes = serialize_transcript_document(document);
  if (!bytes) return PersistOutcome::failed;
  // Hashed before the save, because the bytes are moved out below.
  std::string written_hash = base::sha256_hex(*bytes);
  auto saved = vault::save_transcript(
      vault, note_id,
      vault::TranscriptSave{.document = std::move(*bytes),
                            .transcript_md = copy.markdown,
                            .transcript_plain = transcript_plain_text(document.segments),
                            .model = document.model,
                            .language = document.language,
                            .summary = std::move(summary),
                            .unless_changed = copy.stored});
  if (!saved) {
    return saved.error().kind() == vault::VaultError::Kind::TranscriptChanged
               ? PersistOutcome::transcript_changed
               : PersistOutcome::failed;
  }
  // Without a path that resolves, copy.stored keeps its earlier value.
  if (saved->transcript_rel) {
    if (auto path = vault::resolve_beside_note_checked(vault.root(), saved->rel_path, *saved->transcript_rel))
      copy.stored = vault::TranscriptIdentity{std::move(*path), std::move(written_hash)};
  }
  return PersistOutcome::saved;
}

}  // namespace kelvanto::app::pipeline
