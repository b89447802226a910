#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/action_items.hpp"

namespace kelvanto::vault {

// One row of the index's `action_items` table.
struct ActionItemRow {
  std::string note_id;
  std::int64_t ord = 0;
  std::string item_id;
  std::string text;
  std::string status;
  std::optional<std::string> source;  // "manual" or nothing
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::optional<std::string> due_date;  // "%Y-%m-%d"
  std::optional<std::string> created;   // RFC 3339 with "+00:00"
  std::optional<std::string> source_meeting;
  std::vector<std::string> topics;

  friend bool operator==(const ActionItemRow&, const ActionItemRow&) = default;
};

// The row of one item at `ord`; `note_id` is left for the index writer to fill.
ActionItemRow action_item_row(const ActionItem& item, std::int64_t ord);

// The rows of a note's `action_items` entries in list order. Entries that are not action items
// are skipped and use up no ordinal.
std::vector<ActionItemRow> action_item_rows(std::span<const base::yaml::Node> entries);

}  // namespace kelvanto::vault
