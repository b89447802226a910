// The read-only commands on the index: list, read, search, vault status, a note's recording, and
// showing a note's file in the file manager.
#include <fmt/format.h>

#include <system_error>

#include "kelvanto/app/notes/note_summary.hpp"
#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/file_reveal.hpp"
#include "kelvanto/vault/beside_note.hpp"
#include "kelvanto/vault/note_summary.hpp"
#include "kelvanto/vault/transcript_save.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Applies when the call names no limit; a given one, even 0, is passed on as it is.
constexpr std::uint64_t kDefaultSearchLimit = 50;

// Changes the error side from VaultError to plain text, the form in which the vault's JSON writer
// takes its rows, then parses the writer's text into a reply value.
CommandReply summaries_reply(std::expected<std::vector<vault::NoteRow>, vault::VaultError> rows) {
  std::expected<std::vector<vault::NoteRow>, std::string> listed =
      rows ? std::expected<std::vector<vault::NoteRow>, std::string>(std::move(*rows))
           : std::unexpected(rows.error().message());
  auto text = vault::note_summaries_to_json(listed);
  if (!text) return std::unexpected(text.error());
  return json_text_reply(*text);
}

// The list runs to megabytes on a large vault: written once, from the index rows, into the reply,
// which goes out as it is written.
std::expected<void, std::string> list_notes(CommandContext& context, ReplyText& out) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // The temporary from lock_index() lives until this init statement ends, so it spans the whole
  // append, including the calls back to out.wrote().
  if (auto listed = (*vault)->lock_index()->append_note_summaries(out.text(), [&out] { out.wrote(); });
      !listed)
    return failed(listed.error());
  return {};
}

// An id the index doesn't know gives null, not an error; errors are kept for a bad argument, no
// open vault or a failed lookup.
CommandReply get_note(CommandContext& context) {
  auto note = note_by_id_arg(context);
  if (!note) return std::unexpected(note.error());
  if (!note->row) return Json(nullptr);
  return serialize_note_summary(*note->row);
}

// Arguments are read before the vault is fetched, so a wrong one is reported even while no vault
// is open.
CommandReply search_notes(CommandContext& context) {
  auto query = context.args().required_string("query");
  if (!query) return std::unexpected(query.error());
  auto limit = context.args().optional_u64("limit");
  if (!limit) return std::unexpected(limit.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  return summaries_reply(vault::VaultIndex::search(**vault, *query, limit->value_or(kDefaultSearchLimit)));
}

CommandReply vault_status(CommandContext& context) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // The result of lock_index() is gone once the lambda returns; the steps below work on the rows
  // it handed back.
  auto rows = [&] { return (*vault)->lock_index()->list_notes(); }();
  if (!rows) return failed(rows.error());
  // A root that can't be turned into text fails the whole command; there is no partial reply.
  auto root = base::json::path_to_string((*vault)->root());
  if (!root) return std::unexpected(root.error().message);
  const vault::VaultInfo& info = (*vault)->info();
  Json reply = Json::object();
  reply["root"] = *root;
  reply["info"] = Json{{"vault_id", info.vault_id},
                       {"schema_version", info.schema_version},
                       {"created_at", base::format_rfc3339(info.created_at)}};
  // Counts index rows, not files on disk.
  reply["note_count"] = rows->size();
  return reply;
}

// A reference that leads out of the vault counts as no recording, like a missing one.
CommandReply note_audio_path(CommandContext& context) {
  auto found = note_by_id_arg(context);
  if (!found) return std::unexpected(found.error());
  // An unknown note and a note without a recording reference look the same to the caller.
  if (!found->row || !found->row->audio_rel) return Json(nullptr);
  const vault::NoteRow& note = *found->row;
  // Only decides whether the reference is accepted. The path in the reply comes from the plain
  // resolver below, so both calls must get the same three arguments.
  if (!vault::resolve_beside_note_checked(found->vault->root(), note.rel_path, *note.audio_rel))
    return Json(nullptr);
  const auto path = vault::resolve_beside_note(found->vault->root(), note.rel_path, *note.audio_rel);
  // A native path is raw bytes on POSIX systems, while JSON text must be UTF-8; invalid bytes
  // would make the serializer throw.
  return Json(base::unicode::to_valid_utf8(path.native()));
}

CommandReply reveal_note_in_finder(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto row = vault::note_row(**vault, *id);
  if (!row) return failed(row.error());
  // Unlike get_note, an unknown id is an error here, as there is no file to show.
  if (!*row) return std::unexpected(fmt::format("note not found: {}", *id));

  std::error_code error;
  // Both paths are made canonical before they are compared. If the root /data/v is a link to
  // /disk/v, the note resolves to /disk/v/a.md, which lies below /disk/v but not below /data/v.
  const fs::path root = fs::canonical((*vault)->root(), error);
  if (error)
    return std::unexpected(fmt::format("cannot resolve vault root: {}", base::IoError{error}.message()));
  // Joining an absolute path replaces the root, and ".." can climb out of it, so the result may
  // lie anywhere. canonical also needs the file to exist: a row whose file is gone ends here with
  // an error.
  const fs::path note = fs::canonical(root / fs::path((**row).rel_path), error);
  if (error)
    return std::unexpected(fmt::format("cannot resolve note path: {}", base::IoError{error}.message()));
  // Has to follow both resolutions: a link inside the vault that points elsewhere shows its real
  // place only then.
  if (!vault::path_is_below(note, root))
    return std::unexpected(std::string("refusing to reveal a path outside the vault"));
  if (auto shown = platform::reveal_in_file_manager(note); !shown)
    return std::unexpected(fmt::format("open -R failed: {}", shown.error()));
  return Json(nullptr);
}

}  // namespace

// Stops at the first spec the table refuses and returns that error; specs added earlier are not
// taken back here.
Added add_listing_commands(CommandTable& table) {
  // list_notes is set as text_body because it writes into a ReplyText; the others return a
  // finished JSON value.
  for (const CommandSpec& spec :
       {CommandSpec{.name = "list_notes", .mode = CommandMode::task, .text_body = list_notes},
        CommandSpec{"get_note", CommandMode::task, get_note},
        CommandSpec{"search_notes", CommandMode::task, search_notes},
        CommandSpec{"vault_status", CommandMode::task, vault_status},
        CommandSpec{"note_audio_path", CommandMode::task, note_audio_path},
        CommandSpec{"reveal_note_in_finder", CommandMode::task, reveal_note_in_finder}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::notes
