// A note's stored transcript document, found through its index row.
#include <system_error>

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
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto row = vault::note_row(**vault, *id);
  if (!row) return failed(row.error());
  if (!*row || !(**row).transcript_rel) return Json(nullptr);
  const auto path =
      vault::resolve_beside_note_checked((*vault)->root(), (**row).rel_path, *(**row).transcript_rel);
  std::error_code error;
  if (!path || !fs::exists(*path, error)) return Json(nullptr);
  auto document = vault::TranscriptDocument::from_json(*path);
  if (!document) return failed(document.error());
  auto text = document->to_json();
  if (!text) return std::unexpected("json: " + text.error().to_string());
  return json_text_reply(*text);
}

}  // namespace

Added add_transcript_commands(CommandTable& table) {
  return table.add({"get_transcript", CommandMode::task, get_transcript});
}

}  // namespace kelvanto::app::notes
