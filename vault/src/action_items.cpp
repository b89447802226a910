/*
 * Reads action items from YAML entries leniently and writes status changes back into the same
 * entries. The status is spread over two keys, the word in status and the flag in done, which
 * write_action_status keeps consistent. Toggling reads an entry through ActionItem::from_yaml,
 * decides whether anything changes and only then writes. The text helpers and normalize_item_key
 * are independent of that path.
 */
#include "kelvanto/vault/action_items.hpp"

#include <variant>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

// A missing node and a value that is not text look the same to the caller.
std::optional<std::string_view> text_of(const yaml::Node* node) {
  if (node == nullptr) return std::nullopt;
  return node->as_string();
}

// Looks at the stored type, so a quoted "true" is text and does not count.
bool holds_bool(const yaml::Node* node) {
  return node != nullptr && node->is_scalar() && std::holds_alternative<bool>(node->value());
}

bool holds_true(const yaml::Node* node) {
  if (!holds_bool(node)) return false;
  return std::get<bool>(node->value());
}

yaml::Node key(std::string_view name) {
  return yaml::Node::string(std::string(name));
}

// Sets a text key unless it already holds exactly that text.
void set_text(yaml::Node& entry, std::string_view name, std::string_view value) {
  // An absent value compares unequal to any text, so a missing key is added, even for an empty
  // value.
  if (text_of(entry.find(name)) == value) return;
  set_extra_key(entry.entries(), key(name), yaml::Node::string(std::string(value)));
}

// The test guards values of another type: a status that is a number, for instance, is left alone
// when text is to be removed.
void remove_if(yaml::Node& entry, std::string_view name, bool (*test)(const yaml::Node*)) {
  if (test(entry.find(name))) remove_extra_key(entry.entries(), key(name));
}

bool holds_text(const yaml::Node* node) {
  return text_of(node).has_value();
}

}  // namespace

// Text that is blank after trimming counts as absent, so callers need no separate check for
// emptiness.
std::optional<std::string> yaml_string_field(const yaml::Node& mapping, std::string_view name) {
  const std::optional<std::string_view> text = text_of(mapping.find(name));
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Entries that are blank or not text are skipped, and a value that is not a list gives an empty
// result.
std::vector<std::string> yaml_string_list_field(const yaml::Node& mapping, std::string_view name) {
  std::vector<std::string> texts;
  const yaml::Node* list = mapping.find(name);
  if (list == nullptr || !list->is_sequence()) return texts;
  for (const yaml::Node& item : list->items()) {
    const std::optional<std::string_view> text = item.as_string();
    if (!text) continue;
    const std::string_view trimmed = base::unicode::trim(*text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

// Text is the one required field. Optional fields that are missing or do not parse are left unset
// and do not reject the item.
std::optional<ActionItem> ActionItem::from_yaml(const yaml::Node& entry) {
  if (!entry.is_mapping()) return std::nullopt;
  std::optional<std::string> text = yaml_string_field(entry, "text");
  if (!text) return std::nullopt;

  ActionItem item;
  item.text = std::move(*text);
  if (const std::optional<std::string_view> status = text_of(entry.find("status"))) {
    item.status = ActionStatus::parse_lenient(*status).value_or(ActionStatus::todo);
  } else {
    item.status = holds_true(entry.find("done")) ? ActionStatus::done : ActionStatus::todo;
  }
  // Kept without trimming; an absent id becomes an empty string.
  item.id = std::string(text_of(entry.find("id")).value_or(""));
  if (const std::optional<std::string_view> created = text_of(entry.find("created"))) {
    if (auto instant = base::parse_rfc3339(*created)) item.created = *instant;
  }
  item.due = yaml_string_field(entry, "due");
  if (const std::optional<std::string_view> due_date = text_of(entry.find("due_date"))) {
    if (auto date = base::parse_ymd(*due_date)) item.due_date = *date;
  }
  item.owner = yaml_string_field(entry, "owner");
  item.participants = yaml_string_list_field(entry, "participants");
  item.source_meeting = yaml_string_field(entry, "source_meeting");
  item.topics = yaml_string_list_field(entry, "topics");
  item.manual = text_of(entry.find("source")) == "manual";
  return item;
}

void write_action_status(yaml::Node& entry, ActionStatus status) {
  if (status == ActionStatus::todo) {
    remove_if(entry, "status", holds_text);
  } else {
    set_text(entry, "status", status.word());
  }
  if (status == ActionStatus::done) {
    if (!holds_true(entry.find("done")))
      set_extra_key(entry.entries(), key("done"), yaml::Node::boolean(true));
  } else {
    remove_if(entry, "done", holds_bool);
  }
}

// Clearing the flag affects only items that are done, so an item with any other status keeps it.
void toggle_action_item(yaml::Node& entry, bool done) {
  if (!entry.is_mapping()) return;
  const std::optional<ActionItem> item = ActionItem::from_yaml(entry);
  std::optional<ActionStatus> target;
  // An entry without usable text can be marked done, but with nothing to read a status from,
  // clearing it does nothing.
  if (!item) {
    if (done) target = ActionStatus::done;
  } else if (done) {
    if (item->status != ActionStatus::done) target = ActionStatus::done;
  } else if (item->status == ActionStatus::done) {
    target = ActionStatus::todo;
  }
  // Without a real change the source stays as it was, so a repeated toggle does not turn the item
  // into a manual one.
  if (!target) return;
  write_action_status(entry, *target);
  set_text(entry, "source", "manual");
}

// Two texts get the same key if they differ only in white space or ASCII case: "  Send  Q3 Report
// " becomes "send q3 report". Other characters keep their case.
std::string normalize_item_key(std::string_view text) {
  std::string key;
  std::size_t pos = 0;
  bool gap = false;
  while (true) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = base::unicode::next_scalar(text, pos);
    if (!c) break;
    if (base::unicode::is_white_space(*c)) {
      gap = true;
      continue;
    }
    // The space waits for the next visible character, so runs shrink to one and none appears at
    // either end.
    if (gap && !key.empty()) key += ' ';
    gap = false;
    if (*c >= U'A' && *c <= U'Z') {
      key += static_cast<char>(*c - U'A' + U'a');
    } else {
      // Copies the bytes from start because next_scalar has already moved pos past the character.
      key.append(text.substr(start, pos - start));
    }
  }
  return key;
}

}  // namespace kelvanto::vault
