// Giving a note a new title; the vault moves its file and side folder to the matching name.
#include "kelvanto/app/notes/note_summary.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

CommandReply rename_note(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto title = context.args().required_string("title");
  if (!title) return std::unexpected(title.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto row = (*vault)->rename_note(*id, *title);
  if (!row) return failed(row.error());
  return serialize_note_summary(*row);
}

}  // namespace

Added add_rename_commands(CommandTable& table) {
  return table.add({"rename_note", CommandMode::task, rename_note});
}

}  // namespace kelvanto::app::notes
