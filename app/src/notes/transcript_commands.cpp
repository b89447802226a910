// A note's stored transcript document, found through its index row.
#include <cstdint>
#include <limits>
#include <system_error>

#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/transcriber/markdown.hpp"
#include "kelvanto/vault/beside_note.hpp"
#include "kelvanto/vault/transcript.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Null for no row, no reference, a reference leading out of the vault and a missing file; an
// error only for a file that is there but cannot be read or parsed.
CommandReply get_transcript(CommandContext& context) {
  auto found = note_by_id_arg(context);
  if (!found) return std::unexpected(found.error());
  // The row is tested before its transcript reference, since the reference can only be read
  // through an existing row.
  if (!found->row || !found->row->transcript_rel) return Json(nullptr);
  // The stored reference is resolved against the note's own path as well as the vault root, so
  // both come from the same lookup.
  const auto path = vault::resolve_beside_note_checked(found->vault->root(), found->row->rel_path,
                                                       *found->row->transcript_rel);
  // With an error_code, exists() reports a failed query as false instead of throwing, so such a
  // path also ends in null.
  std::error_code error;
  if (!path || !fs::exists(*path, error)) return Json(nullptr);
  auto document = vault::TranscriptDocument::from_json(*path);
  if (!document) return failed(document.error());
  // The reply is the parsed document written out again, not the raw bytes of the file.
  auto text = document->to_json();
  if (!text) return std::unexpected("json: " + text.error().to_string());
  return json_text_reply(*text);
}

// A missing, zero or negative duration gives 0, and 90 seconds gives 90000. The sign is tested
// before the cast, because a negative value would turn into a huge unsigned one.
std::uint64_t duration_ms_of(const vault::NoteRow& row) {
  if (!row.duration_seconds || *row.duration_seconds <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(*row.duration_seconds);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is divided instead of multiplying first, since the product could wrap. Above
  // 18446744073709551 seconds the result stays at the maximum.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// Segment texts are joined by one space: "Good" and "morning" give "Good morning". Comparing
// addresses with the first segment avoids a leading space, and no segments give an empty string.
std::string index_text_of(const vault::TranscriptDocument& document) {
  std::string text;
  for (const auto& segment : document.segments) {
    if (&segment != &document.segments.front()) text += ' ';
    text += segment.text;
  }
  return text;
}

// The machine hash always comes from the stored file, so an edit from the interface cannot
// pass itself off as untouched machine output.
CommandReply save_transcript(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto doc_value = context.args().required_value("doc");
  if (!doc_value) return std::unexpected(doc_value.error());
  // The string_view picks the overload that parses text, where get_transcript passes a path to
  // read a file. The dumped string is a temporary that lives until this call returns.
  auto document = vault::TranscriptDocument::from_json(std::string_view(doc_value->dump()));
  if (!document)
    return std::unexpected("invalid args `doc` for command `save_transcript`: " +
                           document.error().to_string());

  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto row = vault::note_row(**vault, *id);
  if (!row) return failed(row.error());
  if (!*row) return std::unexpected("note " + *id + " not found");
  if (!(**row).transcript_rel) return std::unexpected("note " + *id + " has no transcript to save");

  // Stays empty when the stored path does not resolve or the file does not parse. The save still
  // goes on, and a hash sent by the caller is replaced with nothing.
  std::optional<std::string> stored_hash;
  const auto stored_path =
      vault::resolve_beside_note_checked((*vault)->root(), (**row).rel_path, *(**row).transcript_rel);
  if (stored_path) {
    if (auto stored = vault::TranscriptDocument::from_json(*stored_path)) stored_hash = stored->machine_hash;
  }
  // Set here for every save, so an edit time sent in the document has no effect.
  document->edited_at = base::system_clock().now_utc();
  document->machine_hash = std::move(stored_hash);

  // Title, duration and start come from the index row, not from the submitted document.
  const transcriber::TranscriptHeader header{(**row).title, duration_ms_of(**row), (**row).started_at};
  auto markdown = transcriber::render_transcript_markdown(header, document->segments);
  auto serialised = document->to_json();
  if (!serialised)
    return std::unexpected("transcript serialisation failed: " + serialised.error().to_string());

  // JSON, markdown and plain text all derive from the same submitted segments, so the three forms
  // agree. `serialised` is a separate string, so moving it leaves the document's model and
  // language readable.
  auto saved = vault::save_transcript(**vault, *id,
                                      {.document = std::move(*serialised),
                                       .transcript_md = std::move(markdown),
                                       .transcript_plain = index_text_of(*document),
                                       .model = document->model,
                                       .language = document->language,
                                       .summary = std::nullopt});
  if (!saved) return failed(saved.error());
  return serialize_note_summary(*saved);
}

}  // namespace

Added add_transcript_commands(CommandTable& table) {
  if (auto added = table.add({"get_transcript", CommandMode::task, get_transcript}); !added) return added;
  return table.add({"save_transcript", CommandMode::task, save_transcript});
}

}  // namespace kelvanto::app::notes
