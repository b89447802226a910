/*
 * Turns index rows into JSON: one row becomes one object, and a list of rows becomes the text of
 * one compact array. The row builder does the mapping, and the list function calls it per row and
 * joins the pieces by hand. An error handed in instead of rows is passed on unchanged.
 */
#include "kelvanto/vault/note_summary.hpp"

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::vault {

namespace json = base::json;

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Value list = json::Value::array();
  for (const auto& text : texts) list.push(json::Value::string(text));
  return list;
}

}  // namespace

// Absent values take two forms: duration, audio and transcript are written as null, while
// summary_line, speaker_count and processing_status leave their key out.
json::Value note_summary_json(const NoteRow& row) {
  json::Value summary = json::Value::object();
  summary.add("id", json::Value::string(row.id));
  summary.add("title", json::Value::string(row.title));
  summary.add("started_at", json::Value::string(base::format_rfc3339(row.started_at)));
  summary.add("duration_seconds",
              row.duration_seconds ? json::Value::i64(*row.duration_seconds) : json::Value::null());
  summary.add("path", json::Value::string(row.rel_path));
  summary.add("audio", optional_text(row.audio_rel));
  summary.add("transcript", optional_text(row.transcript_rel));
  summary.add("has_transcript", json::Value::boolean(row.has_transcript));
  if (row.summary_line) summary.add("summary_line", json::Value::string(*row.summary_line));
  summary.add("participants", text_list(row.participants));
  summary.add("tags", text_list(row.tags));
  if (row.speaker_count) summary.add("speaker_count", json::Value::u64(*row.speaker_count));
  // Added even when it holds no speakers, so the key is present in each summary; note that the key
  // is spelled differently from the row's field.
  json::Value attribution = json::Value::object();
  for (const auto& [speaker, name] : row.participants_attribution)
    attribution.add(speaker, json::Value::string(name));
  summary.add("participant_attribution", std::move(attribution));
  if (row.processing_status) summary.add("processing_status", json::Value::string(*row.processing_status));
  return summary;
}

std::expected<std::string, std::string> note_summaries_to_json(
    const std::expected<std::vector<NoteRow>, std::string>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::string out = "[";
  for (const NoteRow& row : *rows) {
    // The text starts as "[", so a length above 1 means a row is already in it; no rows at all
    // gives "[]".
    if (out.size() > 1) out += ',';
    out += json::write_compact(note_summary_json(row));
  }
  out += ']';
  return out;
}

}  // namespace kelvanto::vault
