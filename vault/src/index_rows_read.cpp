/*
 * Reads notes and action items back from the index database, either as structs or directly as JSON
 * text. The struct path steps a statement through collect and maps each row; the JSON path,
 * append_note_summaries, writes each row straight from SQLite's column memory into the output
 * string. Both depend on the column order of kNoteRowColumns and must accept and reject the same
 * rows, so a change to one mapper needs the same change in the other. A wrong column type is an
 * error, whereas malformed JSON inside a text column just reads as empty.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/unicode.hpp"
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

// For a NULL title in a note row this gives "Invalid column type Null at index: 1, name: title".
VaultError column_type_error(const Statement& row, int column) {
  const char* name = sqlite3_column_name(row.handle(), column);
  return VaultError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        type_name(row.column_type(column)), column, name ? name : ""));
}

std::expected<std::string, VaultError> required_text(const Statement& row, int column) {
  // The type is checked before reading because SQLite would otherwise convert silently, turning
  // the integer 5 into the text "5" and NULL into an empty view.
  if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(row, column));
  return std::string(row.column_text(column));
}

std::expected<std::optional<std::string>, VaultError> optional_text(const Statement& row, int column) {
  // NULL is a successful read of an empty optional; only a value of another type is an error.
  // Callers therefore test two levels, the expected and then the optional.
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
    // A single item of another type discards what was collected so far: ["a",1] reads as an empty
    // list, not as ["a"].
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
    // A later member with the same key replaces the earlier one. The map also sorts by key, so its
    // order is not that of the stored text.
    map[member.key] = member.value.as_string();
  }
  return map;
}

// Steps the statement to its end and maps each row. The mapper is a plain function pointer, so a
// lambda passed here cannot capture. The first failing step or row discards the rows already read.
// Bindings must be set beforehand, and the statement is not reset afterwards.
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

// Reads by position, so the SELECT behind the statement has to deliver these twelve columns in
// this order, from note_id at 0 to topics at 11.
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
  // Topics that are not a JSON list of strings become an empty list, while a topics column that is
  // not text has already failed above.
  item.topics = string_list(*topics);
  return item;
}

// A JSON string of `text`. Bytes that are not UTF-8 become U+FFFD: the page's JSON reader would
// refuse the whole list for one such row.
void append_text(std::string& out, std::string_view text) {
  if (base::unicode::is_valid_utf8(text)) {
    json::write_string(out, text);
  } else {
    json::write_string(out, base::unicode::to_valid_utf8(text));
  }
}

void append_optional_text(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

// Uppercase digits give -1 on purpose: they are valid JSON, but not the spelling the writer uses,
// so such text must not be copied verbatim.
int lower_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Length of the JSON string token at the start of `text` when it is written exactly as
// `json::write_string` writes its content; 0 otherwise.
std::size_t written_string_length(std::string_view text) {
  // The returned length includes both quotes. For the input "ab","c" the scan passes a and b,
  // meets the closing quote at index 3 and returns 4. Zero can mean failure because even an empty
  // string token has length 2.
  if (text.empty() || text[0] != '"') return 0;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An escaped quote never gets here, since the escape branch steps over both of its characters.
    // Content that is not UTF-8 is refused so that the slower path can repair it.
    if (c == '"') return base::unicode::is_valid_utf8(text.substr(1, i - 1)) ? i + 1 : 0;
    if (c < 0x20) return 0;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return 0;
    const char escape = text[i + 1];
    // An escaped slash is legal JSON but missing from this set, so it counts as not written by the
    // writer.
    if (std::string_view("\"\\nrtbf").find(escape) != std::string_view::npos) {
      i += 2;
      continue;
    }
    // \u00xx, only for the control characters without a short form.
    if (escape != 'u' || i + 5 >= text.size() || text[i + 2] != '0' || text[i + 3] != '0') return 0;
    const int high = lower_hex_digit(text[i + 4]);
    const int low = lower_hex_digit(text[i + 5]);
    const int code = high * 16 + low;
    if (high < 0 || high > 1 || low < 0 ||
        std::string_view("\b\t\n\f\r").find(static_cast<char>(code)) != std::string_view::npos)
      return 0;
    i += 6;
  }
  return 0;
}

// True when `text` is a JSON array of strings exactly as the index writer stores one (compact,
// strings escaped as the reply writes them): such a column is its own reply text.
bool written_string_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  std::string_view rest = text.substr(1, text.size() - 2);
  if (rest.empty()) return true;
  // Each round takes one string and, unless the text ends there, one comma. A space after the
  // comma or a trailing comma leaves a rest that does not start with a quote, so the length is 0
  // and the answer false.
  while (true) {
    const std::size_t length = written_string_length(rest);
    if (length == 0) return false;
    rest.remove_prefix(length);
    if (rest.empty()) return true;
    if (rest.front() != ',') return false;
    rest.remove_prefix(1);
  }
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_text(out, items[i]);
  }
  out.push_back(']');
}

// A list column as the summary shows it: `string_list` of the column, copied as it is when
// already in its written form.
void append_list_column(std::string& out, const std::optional<std::string_view>& text) {
  // The fast path avoids parsing and allocating for each row. A NULL column, or text that is no
  // list of strings, ends up as [] through the other branch.
  if (text && written_string_list(*text)) {
    out += *text;
  } else {
    append_string_list(out, string_list(text ? std::optional<std::string>(*text) : std::nullopt));
  }
}

// Like optional_text but without a copy. The view dies at the next step, so it must be written out
// while the row is still current.
std::expected<std::optional<std::string_view>, VaultError> optional_text_view(const Statement& row,
                                                                              int column) {
  if (row.column_is_null(column)) return std::optional<std::string_view>();
  if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(row, column));
  return std::optional<std::string_view>(row.column_text(column));
}

// Appends the current row, which selected `kNoteRowColumns`, as `note_summary_json` writes the
// `NoteRow` that `NoteRow::from_row` reads from it, failing where that read fails.
std::expected<void, VaultError> append_summary_of_row(std::string& out, const Statement& row) {
  std::string_view required[3];
  for (int i = 0; i < 3; ++i) {
    // The three slots take columns 0, 1 and 4, that is id, title and path. Column 2 is the start
    // time and is handled separately.
    const int column = i == 2 ? 4 : i;
    if (row.column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(row, column));
    required[i] = row.column_text(column);
  }
  if (row.column_type(2) != SQLITE_TEXT) return std::unexpected(column_type_error(row, 2));
  const auto parsed = base::parse_rfc3339(row.column_text(2));
  // An unreadable timestamp does not reject the row; it shows the current time instead, so
  // repeated reads of such a row can differ.
  const base::UtcInstant started_at = parsed ? *parsed : base::system_clock().now_utc();
  auto duration = optional_integer(row, 3);
  if (!duration) return std::unexpected(duration.error());
  std::optional<std::string_view> texts[8];
  for (int column = 5; column <= 12; ++column) {
    // Column 10 is the integer speaker count and is read below. Slots are column minus 5, so slot
    // 5 stays empty and column 12 lands in texts[7].
    if (column == 10) continue;
    auto text = optional_text_view(row, column);
    if (!text) return std::unexpected(text.error());
    texts[column - 5] = *text;
  }
  auto speakers = optional_integer(row, 10);
  if (!speakers) return std::unexpected(speakers.error());
  // Keeps the count within what NoteRow stores as uint32: 4294967295 passes, while 4294967296 and
  // -1 fail the row.
  if (*speakers && (**speakers < 0 || **speakers > UINT32_MAX))
    return std::unexpected(
        VaultError::sqlite(fmt::format("Integer {} out of range at index 10", **speakers)));

  // Every check that can fail is done by now, so a rejected row has added nothing to `out`.
  out += "{\"id\":";
  append_text(out, required[0]);
  out += ",\"title\":";
  append_text(out, required[1]);
  // The formatted timestamp holds no character that JSON must escape, so it goes between the
  // quotes directly.
  out += ",\"started_at\":\"";
  out += base::format_rfc3339(started_at);
  out += "\",\"duration_seconds\":";
  out += *duration ? std::to_string(**duration) : std::string("null");
  out += ",\"path\":";
  append_text(out, required[2]);
  out += ",\"audio\":";
  append_optional_text(out, texts[0]);
  out += ",\"transcript\":";
  append_optional_text(out, texts[1]);
  out += texts[1] ? ",\"has_transcript\":true" : ",\"has_transcript\":false";
  // A missing summary line, speaker count or processing status drops its key altogether, whereas
  // duration, audio and transcript are written as null. Readers of the reply have to handle both
  // forms.
  if (texts[2]) {
    out += ",\"summary_line\":";
    append_text(out, *texts[2]);
  }
  out += ",\"participants\":";
  append_list_column(out, texts[3]);
  out += ",\"tags\":";
  append_list_column(out, texts[4]);
  if (*speakers) {
    out += ",\"speaker_count\":";
    out += std::to_string(**speakers);
  }
  out += ",\"participant_attribution\":{";
  bool first = true;
  // The object is written even when it is empty. Going through the map gives sorted, unique keys,
  // whatever the stored text looked like.
  for (const auto& [speaker, name] :
       string_map(texts[6] ? std::optional<std::string>(*texts[6]) : std::nullopt)) {
    if (!first) out.push_back(',');
    first = false;
    append_text(out, speaker);
    out.push_back(':');
    append_text(out, name);
  }
  out.push_back('}');
  if (texts[7]) {
    out += ",\"processing_status\":";
    append_text(out, *texts[7]);
  }
  out.push_back('}');
  return {};
}

}  // namespace

// Column numbers here, in append_summary_of_row and in kNoteRowColumns have to change together.
// Each field is moved in only after its column passed the type check, and the first failure
// abandons the row.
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
  for (auto [column, field] : {std::pair{5, &note.audio_rel},
                               {6, &note.transcript_rel},
                               {7, &note.summary_line},
                               {12, &note.processing_status}}) {
    auto text = optional_text(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  // Derived from the transcript path alone; whether that file exists is not checked.
  note.has_transcript = note.transcript_rel.has_value();

  std::optional<std::string> json_columns[3];
  for (int i = 0; i < 3; ++i) {
    // Maps 0, 1 and 2 to columns 8, 9 and 11, stepping over the speaker count in column 10.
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

// Appends one JSON array to `out` without building NoteRow objects. Text already in `out` is kept,
// and on failure the array written so far is cut off again. `row_written` may be empty; otherwise
// it runs after each complete row, before the next comma or the closing bracket.
std::expected<void, VaultError> VaultIndex::append_note_summaries(std::string& out,
                                                                  const std::function<void()>& row_written) {
  auto statement = Statement::prepare(
      db_, fmt::format("SELECT {} FROM notes ORDER BY started_at DESC, id DESC", kNoteRowColumns));
  if (!statement) return std::unexpected(statement.error());
  const std::size_t start = out.size();
  const auto fail = [&](VaultError error) {
    // The callback is outside code and may have shortened `out`. Taking the smaller size makes
    // resize only ever cut, never pad with NUL characters.
    out.resize(std::min(start, out.size()));
    return std::unexpected(std::move(error));
  };
  out.push_back('[');
  for (bool first = true;; first = false) {
    auto step = statement->step();
    if (!step) return fail(step.error());
    if (!*step) break;
    if (!first) out.push_back(',');
    if (auto appended = append_summary_of_row(out, *statement); !appended) return fail(appended.error());
    if (row_written) row_written();
  }
  out.push_back(']');
  return {};
}

std::expected<std::uint64_t, VaultError> VaultIndex::count_notes() {
  auto statement = Statement::prepare(db_, "SELECT COUNT(*) FROM notes");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) without grouping yields one row even for an empty table; the 0 covers the no-row
  // result that step can express.
  return *row ? static_cast<std::uint64_t>(statement->column_int64(0)) : 0;
}

std::expected<std::optional<NoteRow>, VaultError> VaultIndex::get_note(std::string_view id) {
  auto statement =
      Statement::prepare(db_, fmt::format("SELECT {} FROM notes WHERE id = ?1", kNoteRowColumns));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto rows = collect<NoteRow>(*statement, &NoteRow::from_row);
  if (!rows) return std::unexpected(rows.error());
  // An unknown id is a success holding an empty optional, so callers can tell it from a database
  // error.
  if (rows->empty()) return std::optional<NoteRow>();
  return std::optional<NoteRow>(std::move(rows->front()));
}

std::expected<std::vector<std::string>, VaultError> VaultIndex::list_note_ids() {
  // No ORDER BY, so callers must not rely on the order of the ids.
  auto statement = Statement::prepare(db_, "SELECT id FROM notes");
  if (!statement) return std::unexpected(statement.error());
  return collect<std::string>(*statement, [](const Statement& row) { return required_text(row, 0); });
}

std::expected<std::optional<std::string>, VaultError> VaultIndex::id_for_rel_path(std::string_view rel_path) {
  // Compares the stored text exactly, so the argument needs the same relative, slash-separated
  // form that vault_rel_path gives. If several rows match, whichever SQLite returns first is used.
  auto statement = Statement::prepare(db_, "SELECT id FROM notes WHERE rel_path = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, rel_path); !bound) return std::unexpected(bound.error());
  auto ids = collect<std::string>(*statement, [](const Statement& row) { return required_text(row, 0); });
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ids->front()));
}

}  // namespace kelvanto::vault
