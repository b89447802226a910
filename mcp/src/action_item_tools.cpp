/*
 * Answers the two action-item read tools from the vault's index. Each checks its arguments before
 * it touches the index, then loads every item joined to its meeting's note and scans that list in
 * memory. Listing keeps the rows its filter admits, in the loaded order, while the single lookup
 * stops at the first matching id. Both build their rows with the same function, so an item looks
 * alike in either reply.
 */
#include "kelvanto/mcp/action_item_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/mcp/meeting_tools.hpp"
#include "kelvanto/mcp/tool_arguments.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/index_db_statement.hpp"

namespace kelvanto::mcp {
namespace {

namespace unicode = base::unicode;

// An unset field admits everything. Text is normalized once while the arguments are read, so
// matching an item only has to fold the item's side.
struct ActionItemFilter {
  std::optional<std::string> owner;   // lower-cased
  std::optional<std::string> status;  // canonical word
  std::optional<std::string> topic;   // trimmed, lower-cased
  std::optional<base::CivilDate> due_before;
  std::optional<bool> has_due;
  DateBounds dates;
};

// The arguments in the order they are read; the first fault ends the call.
std::expected<ActionItemFilter, std::string> read_filter(const Json& arguments) {
  ActionItemFilter filter;
  // Unlike the other text filters, an owner that is not a string is ignored instead of refused,
  // and it is not trimmed.
  if (auto owner = string_arg(arguments, "owner")) filter.owner = unicode::to_lower(*owner);

  auto status = optional_string_arg(arguments, "status");
  if (!status) return std::unexpected(status.error());
  if (*status) {
    auto parsed = vault::ActionStatus::parse_lenient(**status);
    if (!parsed) return std::unexpected("invalid action-item status " + in_quotes(unicode::trim(**status)));
    // Stores the parser's own word, not the agent's spelling, because the filter later compares it
    // exactly with the item's status.
    filter.status = std::string(parsed->word());
  }

  auto topic = optional_string_arg(arguments, "topic");
  if (!topic) return std::unexpected(topic.error());
  if (*topic) {
    const std::string_view trimmed = unicode::trim(**topic);
    if (trimmed.empty()) return std::unexpected("\"topic\" must not be empty");
    filter.topic = unicode::to_lower(trimmed);
  }

  auto due_before = optional_string_arg(arguments, "due_before");
  if (!due_before) return std::unexpected(due_before.error());
  if (*due_before) {
    const std::string_view trimmed = unicode::trim(**due_before);
    auto date = base::parse_ymd(trimmed);
    if (!date) return std::unexpected(in_quotes(trimmed) + " is not YYYY-MM-DD");
    filter.due_before = *date;
  }

  if (arguments.is_object()) {
    if (auto has_due = arguments.find("has_due"); has_due != arguments.end()) {
      // An explicit null is refused too; only leaving the key out means no filter.
      if (!has_due->is_boolean()) return std::unexpected("\"has_due\" must be a boolean");
      filter.has_due = has_due->get<bool>();
    }
  }

  auto dates = parse_date_bounds(arguments);
  if (!dates) return std::unexpected(dates.error());
  filter.dates = *dates;
  return filter;
}

// Compares whole strings, so "plan" does not match "planning". The size test must come first:
// std::equal reads as many characters from `b` as `a` has.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Free text such as "next week" counts as a due value even when no date was derived from it.
bool has_due_value(const vault::ActionItemRow& item) {
  return (item.due && !unicode::is_blank(*item.due)) || item.due_date.has_value();
}

bool admits(const ActionItemFilter& filter, const JoinedActionItem& joined) {
  const vault::ActionItemRow& item = joined.item;
  if (!filter.dates.admits(joined.note.started_at)) return false;
  if (filter.status && item.status != *filter.status) return false;
  // The owner matches on any part of the name: "design" finds "Design team". An item without an
  // owner fails as soon as this filter is set.
  if (filter.owner &&
      (!item.owner || unicode::to_lower(*item.owner).find(*filter.owner) == std::string::npos)) {
    return false;
  }
  if (filter.topic && std::none_of(item.topics.begin(), item.topics.end(), [&](const std::string& topic) {
        return ascii_iequal(topic, *filter.topic);
      })) {
    return false;
  }
  if (filter.has_due && has_due_value(item) != *filter.has_due) return false;
  // Needs a readable due_date, so an item with only free due text is left out. The comparison is
  // strict: an item due on the given day itself does not pass.
  if (filter.due_before) {
    if (!item.due_date) return false;
    auto due = base::parse_ymd(*item.due_date);
    if (!due || !(*due < *filter.due_before)) return false;
  }
  return true;
}

// Pads to at least four digits: 7 gives "ai-0007", 12345 gives "ai-12345". The longest 64-bit
// value still fits the buffer.
std::string legacy_item_id(std::int64_t ord) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "ai-%04lld", static_cast<long long>(ord));
  return buffer;
}

}  // namespace

std::expected<std::vector<JoinedActionItem>, std::string> load_action_items(vault::Vault& vault) {
  std::map<std::string, vault::NoteRow> notes;
  {
    auto index = vault.lock_index();
    auto rows = index->list_notes();
    if (!rows) return std::unexpected("vault error: " + rows.error().message());
    // The key is copied before the row is moved from, since a pair builds its first member before
    // its second.
    for (auto& row : *rows) notes.emplace(row.id, std::move(row));
  }
  std::vector<vault::ActionItemRow> items;
  {
    auto index = vault.lock_index();
    auto statement = vault::Statement::prepare(index->db(), vault::kListActionItemsSql);
    if (!statement) return std::unexpected("vault error: " + statement.error().message());
    auto rows = vault::action_item_rows_from(*statement);
    if (!rows) return std::unexpected("vault error: " + rows.error().message());
    items = std::move(*rows);
  }

  std::vector<JoinedActionItem> joined;
  for (auto& item : items) {
    auto note = notes.find(item.note_id);
    // The notes and the items come from two separate reads of the index, so an item may name a
    // note that the first read did not return. Such an item is dropped, as its row could not be
    // filled.
    if (note == notes.end()) continue;
    // The note is copied because several items can belong to it; the item is used once and moved.
    joined.push_back(JoinedActionItem{note->second, std::move(item)});
  }
  // Newest meeting first, and within a meeting by position. The id decides between meetings that
  // started at the same time, which keeps their items from mixing.
  std::stable_sort(joined.begin(), joined.end(), [](const JoinedActionItem& a, const JoinedActionItem& b) {
    if (a.note.started_at != b.note.started_at) return a.note.started_at > b.note.started_at;
    if (a.note.id != b.note.id) return a.note.id > b.note.id;
    return a.item.ord < b.item.ord;
  });
  return joined;
}

Json action_item_row(const JoinedActionItem& joined) {
  const vault::ActionItemRow& item = joined.item;
  Json row = {
      {"action_item_id", item.item_id.empty() ? legacy_item_id(item.ord) : item.item_id},
      {"meeting_id", reply_meeting_id(joined.note.id)},
      {"path", joined.note.rel_path},
      {"section", "action_items"},
      {"started_at", mcp::format_rfc3339(joined.note.started_at)},
      {"status", item.status},
      {"text", item.text},
      {"title", joined.note.title},
      {"topics", item.topics},
  };
  // Absent values leave their key out of the row instead of showing as null.
  if (item.created) row["created"] = *item.created;
  if (item.due) row["due"] = *item.due;
  if (item.due_date) row["due_date"] = *item.due_date;
  if (item.owner) row["owner"] = *item.owner;
  return row;
}

ToolOutput list_action_items(vault::Vault& vault, const Json& arguments) {
  auto filter = read_filter(arguments);
  if (!filter) return tool_error(filter.error());
  auto items = load_action_items(vault);
  if (!items) return tool_error(items.error());
  Json rows = Json::array();
  for (const auto& joined : *items) {
    // When nothing passes, the reply is still a success with an empty array.
    if (admits(*filter, joined)) rows.push_back(action_item_row(joined));
  }
  return ToolOutput{Json{{"action_items", std::move(rows)}, {"ok", true}}, false};
}

ToolOutput get_action_item(vault::Vault& vault, const Json& arguments) {
  auto given = optional_string_arg(arguments, "id");
  if (!given) return tool_error(given.error());
  // Reached only when the key is absent or the arguments are not an object; a null or a number has
  // already failed above.
  if (!*given) return tool_error("missing string argument \"id\"");
  const std::string_view trimmed = unicode::trim(**given);
  // A first character above 7 would not fit 128 bits; refusing it keeps one id from standing for another.
  auto ulid = base::parse_ulid(trimmed);
  if (!ulid) return tool_error(in_quotes(trimmed) + " is not a valid action-item ULID");
  // The lookup and the final message use this canonical text, not what the agent typed. Position
  // ids such as "ai-0007" are no ULIDs and have been refused by now.
  const std::string canonical = ulid->to_string();

  auto items = load_action_items(vault);
  if (!items) return tool_error(items.error());
  for (const auto& joined : *items) {
    if (joined.item.item_id == canonical) {
      return ToolOutput{Json{{"action_item", action_item_row(joined)}, {"ok", true}}, false};
    }
  }
  return tool_error("no action item with id " + in_quotes(canonical));
}

}  // namespace kelvanto::mcp
