// Editing the action items of a note's header: by note and position from the note view, by
// stable id from the to-do list. Every edit ends in the vault's commit (normalise, redraw the
// section, write, re-index).
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/action_item_edits.hpp"
#include "kelvanto/vault/action_items.hpp"
#include "kelvanto/vault/summary_merge.hpp"
#include "note_access.hpp"
#include "note_families.hpp"

namespace kelvanto::app::notes {
namespace {

namespace yaml = base::yaml;
using Json = nlohmann::ordered_json;
using Items = std::vector<yaml::Node>;
using EditResult = std::expected<void, vault::VaultError>;

yaml::Node text(std::string value) {
  return yaml::Node::string(std::move(value));
}

// Folds absent and blank into one case, so callers test a single optional: "  Ann " gives "Ann",
// while "   " gives nothing.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The key must already be normalised by the caller, because only the stored side is normalised
// here. Items that are not mappings, or whose text is missing or not a string, can never match and
// are passed over.
bool has_item_text(const Items& items, const std::string& key) {
  for (const yaml::Node& item : items) {
    if (!item.is_mapping()) continue;
    const yaml::Node* stored = item.find("text");
    const auto stored_text = stored != nullptr ? stored->as_string() : std::nullopt;
    if (stored_text && vault::normalize_item_key(*stored_text) == key) return true;
  }
  return false;
}

// Shared path of the edits that address an item by note and position. A missing vault is reported
// with its own text, while a vault error from the edit goes through failed. The edit callback runs
// inside this call, so lambdas may capture the caller's locals by reference.
CommandReply run_edit(const CommandContext& context, const std::string& note_id,
                      const vault::ActionItemsEdit& edit) {
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto edited = vault::edit_action_items(**vault, note_id, edit); !edited) return failed(edited.error());
  return Json(nullptr);
}

// The index is unsigned, so only the upper end needs a test: with 3 items, 0 to 2 pass and 3 is
// refused, and an empty list refuses every index. Callers must run this before they subscript the
// list.
EditResult check_index(const Items& items, std::uint64_t index, const std::string& note_id) {
  if (index >= items.size())
    return std::unexpected(vault::VaultError::action_item_index_out_of_range(index, note_id, items.size()));
  return {};
}

CommandReply add_manual_action_item(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto item_text = context.args().required_string("text");
  if (!item_text) return std::unexpected(item_text.error());
  auto owner = context.args().optional_string("owner");
  if (!owner) return std::unexpected(owner.error());
  auto due = context.args().optional_string("due");
  if (!due) return std::unexpected(due.error());

  const std::string trimmed(base::unicode::trim(*item_text));
  // Blank text is a quiet success that leaves the vault untouched. It is tested after all four
  // arguments are read, so a bad owner or due argument is still reported.
  if (trimmed.empty()) return Json(nullptr);
  const auto owner_given = given(*owner);
  const auto due_given = given(*due);
  // The duplicate test sits inside the edit so that it looks at the very list about to be changed,
  // not at an earlier reading of the note.
  return run_edit(context, *id, [&](Items& items) -> EditResult {
    // A duplicate adds nothing, but the note is still normalised and rewritten.
    if (has_item_text(items, vault::normalize_item_key(trimmed))) return {};
    // Entries keep the order they are pushed in: text, owner, due, source. Owner and due are left
    // out altogether when not given, rather than stored as empty strings.
    std::vector<yaml::Entry> entries;
    entries.push_back({text("text"), text(trimmed)});
    if (owner_given) entries.push_back({text("owner"), text(*owner_given)});
    if (due_given) entries.push_back({text("due"), text(*due_given)});
    // No done flag: normalising a todo removes it, and its removal would move the keys added
    // after it (the id, its creation time and the source meeting) out of that order.
    entries.push_back({text("source"), text("manual")});
    items.push_back(yaml::Node::mapping(std::move(entries)));
    return {};
  });
}

CommandReply remove_manual_action_item(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto index = context.args().required_u64("index");
  if (!index) return std::unexpected(index.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  // The local named vault does not get in the way of the namespace: a name before :: is looked up
  // only among namespaces, types and templates. The qualifier also matters because this command
  // has the same name as the vault function it calls. No index check is made here; the vault
  // function receives the index as it came.
  if (auto removed = vault::remove_manual_action_item(**vault, *id, *index); !removed)
    return failed(removed.error());
  return Json(nullptr);
}

CommandReply set_action_item_status(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto index = context.args().required_u64("index");
  if (!index) return std::unexpected(index.error());
  auto status_text = context.args().required_string("status");
  if (!status_text) return std::unexpected(status_text.error());

  // The view points into status_text, which therefore has to outlive the last use of word. The
  // word is parsed before the vault is fetched, so an unknown status fails without touching the
  // note.
  const std::string_view word = base::unicode::trim(*status_text);
  const auto status = vault::ActionStatus::parse_lenient(word);
  if (!status) return failed(vault::VaultError::unknown_action_status(word));
  return run_edit(context, *id, [&](Items& items) -> EditResult {
    if (auto in_range = check_index(items, *index, *id); !in_range) return in_range;
    yaml::Node& item = items[*index];
    // An item that is not a mapping has no keys to set, so it is left as it is and the command
    // still succeeds.
    if (!item.is_mapping()) return {};
    vault::set_action_item_status_value(item, *status);
    // A status set by hand also marks the item's source as manual, whatever the source was before.
    // The done toggle below does not set this key itself.
    vault::set_extra_key(item.entries(), text("source"), text("manual"));
    return {};
  });
}

// The page sends the state it wants, not a request to flip, so the stored value need not be read
// here first. The index is checked inside the edit, where the length of the current list is known.
CommandReply toggle_action_item_done(CommandContext& context) {
  auto id = context.args().required_string("id");
  if (!id) return std::unexpected(id.error());
  auto index = context.args().required_u64("index");
  if (!index) return std::unexpected(index.error());
  auto done = context.args().required_bool("done");
  if (!done) return std::unexpected(done.error());
  return run_edit(context, *id, [&](Items& items) -> EditResult {
    if (auto in_range = check_index(items, *index, *id); !in_range) return in_range;
    yaml::Node& item = items[*index];
    if (item.is_mapping()) vault::toggle_action_item(item, *done);
    return {};
  });
}

// The item id alone names the target, so neither a note id nor a position is taken. The status
// goes on as raw text, without the trimming and parsing that set_action_item_status does, and any
// refusal comes from the vault.
CommandReply set_todo_status(CommandContext& context) {
  auto item_id = context.args().required_string("itemId");
  if (!item_id) return std::unexpected(item_id.error());
  auto status = context.args().required_string("status");
  if (!status) return std::unexpected(status.error());
  auto vault = current_vault(context);
  if (!vault) return std::unexpected(vault.error());
  if (auto set = vault::set_action_item_status(**vault, *item_id, *status); !set) return failed(set.error());
  return Json(nullptr);
}

}  // namespace

// Commands are added in the order listed, and the first refusal ends the loop and is returned, so
// later ones are not tried.
Added add_action_item_commands(CommandTable& table) {
  for (const CommandSpec& spec :
       {CommandSpec{"add_manual_action_item", CommandMode::task, add_manual_action_item},
        CommandSpec{"remove_manual_action_item", CommandMode::task, remove_manual_action_item},
        CommandSpec{"set_action_item_status", CommandMode::task, set_action_item_status},
        CommandSpec{"toggle_action_item_done", CommandMode::task, toggle_action_item_done},
        CommandSpec{"set_todo_status", CommandMode::task, set_todo_status}}) {
    if (auto added = table.add(spec); !added) return added;
  }
  return {};
}

}  // namespace kelvanto::app::notes
