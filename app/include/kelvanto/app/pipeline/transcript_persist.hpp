#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvanto/base/json_error.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "kelvanto/vault/vault.hpp"

// Writing the transcript document as the pipeline stores it.
namespace kelvanto::app::pipeline {

// The enrichment pass's copy of a note's transcript: the document, its Markdown rendering,
// whether the stored document counted as edited by the user when the pass read it (the pass
// changes speaker labels, so the document alone no longer tells), and the stored file as the
// pass last saw it, so a save the user makes meanwhile is never overwritten.
struct TranscriptWorkingCopy {
  vault::TranscriptDocument document;
  std::string markdown;
  bool user_edited = false;
  std::optional<vault::TranscriptIdentity> stored;
};

enum class PersistOutcome {
  saved,
  transcript_changed,  // the stored transcript is no longer the one the copy was made from
  failed,
};

// transcript.json's bytes: the vault's own writer, so every writer of the file agrees.
std::expected<std::string, base::json::Error> serialize_transcript_document(
    const vault::TranscriptDocument& document);

// The text full-text search indexes: every segment's text joined by one space.
std::string transcript_plain_text(std::span<const vault::TranscriptSegment> segments);

// Saves the working copy (and the summary, when given) through the vault. A copy of machine
// output is stamped as such; a copy the user had edited keeps its `edited_at` and `machine_hash`,
// so a later re-transcription still refuses to replace it. With `copy.stored` set nothing is
// written when the stored file changed since; after a save `copy.stored` is what was written.
PersistOutcome persist_enriched_note(vault::Vault& vault, std::string_view note_id,
                                     TranscriptWorkingCopy& copy,
                                     std::optional<vault::MeetingSummary> summary);

}  // namespace kelvanto::app::pipeline
