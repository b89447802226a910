#include "kelvanto/app/pipeline/transcript_persist.hpp"

#include <fmt/format.h>

namespace kelvanto::app::pipeline {

std::expected<std::string, base::json::Error> serialize_transcript_document(
    const vault::TranscriptDocument& document) {
  return document.to_json();
}

std::string transcript_plain_text(std::span<const vault::TranscriptSegment> segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += ' ';
    text += segments[i].text;
  }
  return text;
}

bool persist_enriched_note(vault::Vault& vault, std::string_view note_id, const TranscriptWorkingCopy& copy,
                           std::optional<vault::MeetingSummary> summary) {
  vault::TranscriptDocument document = copy.document;
  if (copy.user_edited) {
    document.schema_version = 1;
    for (std::size_t i = 0; i < document.segments.size(); ++i) {
      if (!document.segments[i].id) document.segments[i].id = fmt::format("seg-{}", i);
    }
  } else {
    document.stamp_machine_output();
  }
  auto bytes = serialize_transcript_document(document);
  if (!bytes) return false;
  auto saved = vault::save_transcript(
      vault, note_id,
      vault::TranscriptSave{.document = std::move(*bytes),
                            .transcript_md = copy.markdown,
                            .transcript_plain = transcript_plain_text(document.segments),
                            .model = document.model,
                            .language = document.language,
                            .summary = std::move(summary)});
  return saved.has_value();
}

}  // namespace kelvanto::app::pipeline
