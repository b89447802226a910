// Deleting notes, and with each the per-meeting voice centroids the gallery kept for it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "kelvanto/base/log.hpp"
#include "note_access.hpp"
#include "note_centroids.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {

// Does nothing when no gallery is open. The lock covers the whole use of the connection, including
// the error text. Failure is only logged, since the note is already gone when this is called.
void purge_note_centroids(const GallerySlot& gallery, std::string_view note_id) {
  std::lock_guard lock(gallery->mutex);
  if (!gallery->value) return;
  sqlite3* db = gallery->value->connection().handle();
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, "DELETE FROM note_centroids WHERE note_id = ?1", -1, &statement, nullptr);
  if (code == SQLITE_OK)
    code =
        sqlite3_bind_text(statement, 1, note_id.data(), static_cast<int>(note_id.size()), SQLITE_TRANSIENT);
  // Each call runs only if the one before gave SQLITE_OK. A DELETE that succeeds ends in
  // SQLITE_DONE, also when no row matched, which is why the test below accepts both codes.
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code != SQLITE_OK && code != SQLITE_DONE) {
    base::log::warn("kelvanto_lib::commands", "voice-id: purging note centroids for {} failed: {}", note_id,
                    sqlite3_errmsg(db));
  }
  // Reached on every path past the null check. Finalizing a null statement is harmless, so a
  // failed prepare needs no case of its own, and it comes after the warning so that sqlite3_errmsg
  // still describes the failed call.
  sqlite3_finalize(statement);
}

namespace {

using Json = nlohmann::ordered_json;

// The note goes first and its centroids only after that worked, so a failed delete keeps them. If
// the state cannot be had, the purge is skipped and the delete still counts as done.
std::expected<void, std::string> delete_one(const CommandContext& context, std::string_view note_id) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto deleted = (*vault)->delete_note(note_id); !deleted) return failed(deleted.error());
  if (auto state = context.state()) purge_note_centroids((**state).gallery_writer, note_id);
  return {};
}

CommandReply delete_note(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  if (auto deleted = delete_one(context, *id); !deleted) return std::unexpected(deleted.error());
  return Json(nullptr);
}

// Goes on past a failed id; each id meets the vault that is current when its turn comes.
CommandReply delete_notes(CommandContext& context) {
  auto ids = context.args().required_string_list("ids");
  if (!ids) return std::unexpected(ids.error());
  std::uint64_t deleted = 0;
  std::vector<std::string> errors;
  for (const std::string& id : *ids) {
    if (auto one = delete_one(context, id); one) {
      ++deleted;
    } else {
      errors.push_back(fmt::format("{}: {}", id, one.error()));
    }
  }
  // A single failure turns the whole reply into an error, though the other notes stay deleted:
  // three ids with one failing give "deleted 2/3; errors: ..." with that id and its reason. An
  // empty list replies 0.
  if (!errors.empty())
    return std::unexpected(
        fmt::format("deleted {}/{}; errors: {}", deleted, ids->size(), fmt::join(errors, "; ")));
  return Json(deleted);
}

}  // namespace

Added add_deletion_commands(CommandTable& table) {
  if (auto added = table.add({"delete_note", CommandMode::task, delete_note}); !added) return added;
  return table.add({"delete_notes", CommandMode::task, delete_notes});
}

}  // namespace kelvanto::app::notes
