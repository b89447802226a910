#include <fmt/format.h>
#include <sqlite3.h>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

VaultError column_type_error(const Statement& row, int column) {
  const char* name = sqlite3_column_name(row.handle(), column);
  return VaultError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        type_name(row.column_type(column)), column, name ? name : ""));
}

std::expected<std::string, VaultError> required_text(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(row, column));
  return std::string(row.column_text(column));
}

std::expected<std::optional<std::string>, VaultError> optional_text(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::optional<std::string>();
  if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(row, column));
  return std::optional<std::string>(row.column_text(column));
}

std::expected<std::optional<std::int64_t>, VaultError> optional_integer(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::optional<std::int64_t>();
  if (row.column_type(column) != SQLITE_INTEGER) return std::unexpected(column_type_error(row, column));
  return std::optional<std::int64_t>(row.column_int64(column));
}

// A JSON array of strings; anything else reads as an empty list.
std::vector<std::string> string_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> items;
  for (const json::Value& item : value->as_array()) {
    if (!item.is_string()) return {};
    items.push_back(item.as_string());
  }
  return items;
}

// A JSON object whose values are all strings; anything else reads as an empty map.
std::map<std::string, std::string> string_map(const std::optional<std::string>& text) {
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  std::map<std::string, std::string> map;
  for (const json::Member& member : value->as_object()) {
    if (!member.value.is_string()) return {};
    map[member.key] = member.value.as_string();
  }
  return map;
}

template <typename T>
std::expected<std::vector<T>, VaultError> collect(Statement& statement,
                                                  std::expected<T, VaultError> (*map)(const Statement&)) {
  std::vector<T> rows;
  while (true) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    auto row = map(statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

std::expected<ActionItemRow, VaultError> action_item_from_row(const Statement& row) {
  ActionItemRow item;
  auto note_id = required_text(row, 0);
  if (!note_id) return std::unexpected(note_id.error());
  item.note_id = std::move(*note_id);
  if (row.column_type(1) != SQLITE_INTEGER) return std::unexpected(column_type_error(row, 1));
  item.ord = row.column_int64(1);
  for (auto [column, field] : {std::pair{2, &item.item_id}, {3, &item.text}, {4, &item.status}}) {
    auto text = required_text(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [column, field] : {std::pair{5, &item.source},
                               {6, &item.owner},
                               {7, &item.due},
                               {8, &item.due_date},
                               {9, &item.created},
                               {10, &item.source_meeting}}) {
    auto text = optional_text(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto topics = optional_text(row, 11);
  if (!topics) return std::unexpected(topics.error());
  item.topics = string_list(*topics);
  return item;
}

}  // namespace

std::expected<NoteRow, VaultError> NoteRow::from_row(const Statement& row) {
  NoteRow note;
  for (auto [column, field] : {std::pair{0, &note.id}, {1, &note.title}, {4, &note.rel_path}}) {
    auto text = required_text(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto started_at = required_text(row, 2);
  if (!started_at) return std::unexpected(started_at.error());
  auto parsed = base::parse_rfc3339(*started_at);
  note.started_at = parsed ? *parsed : base::system_clock().now_utc();

  auto duration = optional_integer(row, 3);
  if (!duration) return std::unexpected(duration.error());
  note.duration_seconds = *duration;
  for (auto [column, field] :
       {std::pair{5, &note.audio_rel}, {6, &note.transcript_rel}, {7, &note.summary_line}}) {
    auto text = optional_text(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  note.has_transcript = note.transcript_rel.has_value();

  std::optional<std::string> json_columns[3];
  for (int i = 0; i < 3; ++i) {
    auto text = optional_text(row, i == 2 ? 11 : 8 + i);
    if (!text) return std::unexpected(text.error());
    json_columns[i] = std::move(*text);
  }
  note.participants = string_list(json_columns[0]);
  note.tags = string_list(json_columns[1]);
  note.participants_attribution = string_map(json_columns[2]);

  auto speakers = optional_integer(row, 10);
  if (!speakers) return std::unexpected(speakers.error());
  if (*speakers) {
    if (**speakers < 0 || **speakers > UINT32_MAX) {
      return std::unexpected(
          VaultError::sqlite(fmt::format("Integer {} out of range at index 10", **speakers)));
    }
    note.speaker_count = static_cast<std::uint32_t>(**speakers);
  }
  return note;
}

std::expected<std::vector<ActionItemRow>, VaultError> action_item_rows_from(Statement& rows) {
  return collect<ActionItemRow>(rows, &action_item_from_row);
}

std::expected<std::vector<NoteRow>, VaultError> VaultIndex::list_notes() {
  auto statement = Statement::prepare(
      db_, fmt::format("SELECT {} FROM notes ORDER BY started_at DESC, id DESC", kNoteRowColumns));
  if (!statement) return std::unexpected(statement.error());
  return collect<NoteRow>(*statement, &NoteRow::from_row);
}

std::expected<std::uint64_t, VaultError> VaultIndex::count_notes() {
  auto statement = Statement::prepare(db_, "SELECT COUNT(*) FROM notes");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<std::uint64_t>(statement->column_int64(0)) : 0;
}

std::expected<std::optional<NoteRow>, VaultError> VaultIndex::get_note(std::string_view id) {
  auto statement =
      Statement::prepare(db_, fmt::format("SELECT {} FROM notes WHERE id = ?1", kNoteRowColumns));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto rows = collect<NoteRow>(*statement, &NoteRow::from_row);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<NoteRow>();
  return std::optional<NoteRow>(std::move(rows->front()));
}

std::expected<std::vector<std::string>, VaultError> VaultIndex::list_note_ids() {
  auto statement = Statement::prepare(db_, "SELECT id FROM notes");
  if (!statement) return std::unexpected(statement.error());
  return collect<std::string>(*statement, [](const Statement& row) { return required_text(row, 0); });
}

std::expected<std::optional<std::string>, VaultError> VaultIndex::id_for_rel_path(std::string_view rel_path) {
  auto statement = Statement::prepare(db_, "SELECT id FROM notes WHERE rel_path = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, rel_path); !bound) return std::unexpected(bound.error());
  auto ids = collect<std::string>(*statement, [](const Statement& row) { return required_text(row, 0); });
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ids->front()));
}

}  // namespace kelvanto::vault
