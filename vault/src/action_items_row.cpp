/*
 * Builds flat rows from action items: the list function decodes each YAML entry and hands every
 * item that decodes to the single-row function.
 */
#include "kelvanto/vault/action_items_row.hpp"

namespace kelvanto::vault {

ActionItemRow action_item_row(const ActionItem& item, std::int64_t ord) {
  ActionItemRow row;
  row.ord = ord;
  row.item_id = item.id;
  row.text = item.text;
  row.status = std::string(item.status.word());
  if (item.manual) row.source = "manual";
  row.owner = item.owner;
  row.due = item.due;
  if (item.due_date) row.due_date = base::format_ymd(*item.due_date);
  if (item.created) row.created = base::format_rfc3339(*item.created, base::UtcSuffix::plus_zero);
  row.source_meeting = item.source_meeting;
  row.topics = item.topics;
  return row;
}

std::vector<ActionItemRow> action_item_rows(std::span<const base::yaml::Node> entries) {
  std::vector<ActionItemRow> rows;
  for (const base::yaml::Node& entry : entries) {
    if (std::optional<ActionItem> item = ActionItem::from_yaml(entry)) {
      // The ordinal is the number of rows so far, so a skipped entry leaves no gap: good, bad,
      // good gives ordinals 0 and 1.
      rows.push_back(action_item_row(*item, static_cast<std::int64_t>(rows.size())));
    }
  }
  return rows;
}

}  // namespace kelvanto::vault
