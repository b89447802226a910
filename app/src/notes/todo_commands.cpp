// The action items of every meeting together: the to-do list from the index, and the
// accountability view that follows items and decisions across meetings.
#include <map>

#include "kelvanto/base/json_writer.hpp"
#include "kelvanto/vault/accountability_graph.hpp"
#include "kelvanto/vault/accountability_json.hpp"
#include "kelvanto/vault/accountability_vault.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// reply. The title is a separate argument because it comes from the notes listing, while the row
// supplies only the note id.
Json todo_item(const vault::ActionItemRow& row, const std::string& note_title) {
  Json item = Json::object();
  item["id"] = row.item_id;
  item["text"] = row.text;
  item["status"] = row.status;
  item["created"] = optional_text(row.created);
  item["due"] = optional_text(row.due);
  item["due_date"] = optional_text(row.due_date);
  item["owner"] = optional_text(row.owner);
  item["topics"] = row.topics;
  item["owning_note_id"] = row.note_id;
  item["owning_note_title"] = note_title;
  item["source_meeting"] = optional_text(row.source_meeting);
  return item;
}

// One listing and one query under a single hold of the index mutex, so both see the same index.
std::expected<Json, vault::VaultError> read_todos(vault::Vault& vault) {
  vault::LockedIndex index = vault.lock_index();
  auto notes = index->list_notes();
  if (!notes) return std::unexpected(std::move(notes.error()));
  std::map<std::string, std::string, std::less<>> titles;
  // The id and title are moved out of the rows, so `notes` must not be read after this loop.
  for (vault::NoteRow& row : *notes) titles.emplace(std::move(row.id), std::move(row.title));

  auto statement = vault::Statement::prepare(index->db(), vault::kListActionItemsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = vault::action_item_rows_from(*statement);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Created as an array up front, so an index without action items gives [] and not null.
  Json todos = Json::array();
  for (const vault::ActionItemRow& row : *rows) {
    // An item whose note left the notes table is not shown.
    const auto title = titles.find(row.note_id);
    if (title != titles.end()) todos.push_back(todo_item(row, title->second));
  }
  return todos;
}

CommandReply list_todos(CommandContext& context) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  auto todos = read_todos(**vault);
  if (!todos) return failed(todos.error());
  return std::move(*todos);
}

CommandReply accountability_graph(CommandContext& context) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // Taken once, before the snapshot is read, so the whole graph is built against a single instant.
  const base::UtcInstant now = base::system_clock().now_utc();
  auto snapshot = vault::accountability_snapshot(**vault);
  if (!snapshot) return failed(snapshot.error());
  vault::AccountabilityGraph graph = vault::build_accountability_graph(*snapshot, now);
  // This works on graph.actions after the build and has to come before the graph is written out,
  // or its result would miss the reply. An error here drops the whole reply; no partial graph is
  // sent.
  if (auto resolved = vault::resolve_owner_contacts(**vault, graph.actions); !resolved)
    return failed(resolved.error());
  // The graph is already serialised at this point, so it goes out as JSON text instead of a Json
  // value.
  return json_text_reply(base::json::write_compact(vault::to_json(graph)));
}

}  // namespace

// Registration stops at the first command the table refuses, and that error is returned.
Added add_todo_commands(CommandTable& table) {
  if (auto added = table.add({"list_todos", CommandMode::task, list_todos}); !added) return added;
  return table.add({"accountability_graph", CommandMode::task, accountability_graph});
}

}  // namespace kelvanto::app::notes
