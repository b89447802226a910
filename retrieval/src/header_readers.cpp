/*
 * Converts generated YAML members of a note header into JSON for tool replies, tolerating
 * unexpected shapes. The list readers go through list_of, so a missing member or a non-list gives
 * an empty array. Damage inside a list spreads differently: a bad action item affects only itself,
 * while one bad decision or chapter empties its whole list. Tags are stripped before scalars are
 * read, and yaml_to_json handles chapter members that have no rule of their own.
 */
#include "header_readers.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <variant>

#include "kelvanto/summarize/normalize.hpp"

namespace kelvanto::retrieval::tools {
namespace {

using base::yaml::Node;
using Json = nlohmann::json;

Node untagged(const Node& node) {
  // The node is const, so the tag is cleared on a copy and the header keeps its own.
  Node copy = node;
  copy.set_tag({});
  return copy;
}

std::optional<std::string> scalar_text(const Node& node) {
  if (!node.is_scalar()) return std::nullopt;
  // The copy needs a name because the text is a view that may point into it; the string is made
  // before the copy goes away.
  const Node plain = untagged(node);
  if (auto text = plain.as_string()) return std::string(*text);
  return std::nullopt;
}

// The list's entries, or nothing when the member is not a list.
const std::vector<Node>* list_of(const Node* member) {
  if (member == nullptr || !member->is_sequence()) return nullptr;
  return &member->items();
}

std::optional<std::string> json_key(const Node& key) {
  if (!key.is_scalar()) return std::nullopt;
  const Node plain = untagged(key);
  const Node::Value value = plain.value();
  if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return std::to_string(*n);
  // JSON has only string keys, so 12 becomes "12" and true becomes "true". Infinity and NaN give
  // no key, and the callers skip such an entry.
  if (const auto* x = std::get_if<double>(&value); x && std::isfinite(*x)) return fmt::format("{}", *x);
  return std::nullopt;
}

// A record's text member: absent, or text (anything else makes the record unusable).
bool read_text_member(const Node& record, std::string_view key, std::optional<std::string>& target) {
  const Node* value = record.find(key);
  // Absent and null both count as fine and leave target untouched; only a value that is present
  // but not text returns false.
  if (value == nullptr || value->is_null()) return true;
  target = scalar_text(*value);
  return target.has_value();
}

// An entry may be bare text or a mapping with details. Other shapes, and mappings with a wrongly
// typed member, give an empty repr instead of an error.
summarize::ActionItemRepr action_item_repr(const Node& entry) {
  const Node node = untagged(entry);
  if (auto text = scalar_text(node)) return {*text};
  if (!node.is_mapping()) return {};
  summarize::ActionItemRepr::Full full;
  // The chain stops at the first unusable member, which loses nothing because the whole record is
  // then dropped.
  bool usable =
      read_text_member(node, "text", full.text) && read_text_member(node, "owner", full.owner) &&
      read_text_member(node, "due", full.due) && read_text_member(node, "due_date", full.due_date) &&
      read_text_member(node, "source", full.source) && read_text_member(node, "status", full.status);
  // Only a real boolean is accepted, so "done: 1" makes the whole item unusable.
  if (const Node* done = node.find("done"); done != nullptr && !done->is_null()) {
    const Node::Value value = untagged(*done).value();
    if (const auto* flag = std::get_if<bool>(&value); flag && done->is_scalar()) {
      full.done = *flag;
    } else {
      usable = false;
    }
  }
  if (!usable) return {};
  return {std::move(full)};
}

// Optional members are written only when set, so a reader can tell "done": false from a done that
// was never recorded.
Json action_item_json(const summarize::GeneratedActionItem& item) {
  Json out{{"text", item.text}};
  if (item.owner) out["owner"] = *item.owner;
  if (item.due) out["due"] = *item.due;
  if (item.due_date) out["due_date"] = base::format_ymd(*item.due_date);
  if (item.source) out["source"] = *item.source;
  if (item.done) out["done"] = *item.done;
  if (auto word = summarize::stored_word(item.status)) out["status"] = *word;
  return out;
}

std::optional<std::uint64_t> unsigned_of(const Node& node) {
  if (!node.is_scalar()) return std::nullopt;
  const Node::Value value = untagged(node).value();
  // Only a value held as uint64 counts; a negative number or a fraction gives nothing and costs
  // the chapter.
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return *n;
  return std::nullopt;
}

std::optional<Json> chapter_json(const Node& entry) {
  const Node node = untagged(entry);
  if (!node.is_mapping()) return std::nullopt;
  Json out = Json::object();
  // These four texts and the two times below are required. One missing member rejects the chapter,
  // and chapters_json then drops the whole list.
  for (const char* key : {"id", "title", "start_segment_id", "end_segment_id"}) {
    const Node* value = node.find(key);
    auto text = value != nullptr ? scalar_text(*value) : std::nullopt;
    if (!text) return std::nullopt;
    out[key] = *text;
  }
  for (const char* key : {"start_ms", "end_ms"}) {
    const Node* value = node.find(key);
    auto n = value != nullptr ? unsigned_of(*value) : std::nullopt;
    if (!n) return std::nullopt;
    out[key] = *n;
  }
  std::optional<std::string> source;
  if (!read_text_member(node, "source", source)) return std::nullopt;
  // Unlike the required members, source may be absent, but the key is still written, as an empty
  // text.
  out["source"] = source.value_or("");
  for (const auto& [key, value] : node.entries()) {
    auto name = json_key(key);
    // Remaining members pass through unchanged in meaning. The contains test keeps them from
    // overwriting the values checked above, including the default for a null source.
    if (!name || out.contains(*name)) continue;
    out[*name] = yaml_to_json(value);
  }
  return out;
}

}  // namespace

Json yaml_to_json(const Node& node) {
  if (node.is_sequence()) {
    Json array = Json::array();
    for (const Node& item : node.items()) array.push_back(yaml_to_json(item));
    return array;
  }
  if (node.is_mapping()) {
    Json object = Json::object();
    for (const auto& [key, value] : node.entries()) {
      // The first of two keys with the same JSON spelling wins, so 1 followed by "1" keeps the
      // value of 1.
      if (auto name = json_key(key); name && !object.contains(*name)) object[*name] = yaml_to_json(value);
    }
    return object;
  }
  const Node plain = untagged(node);
  const Node::Value value = plain.value();
  if (const auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* n = std::get_if<std::uint64_t>(&value)) return *n;
  // Infinity and NaN are kept as doubles here, and nlohmann writes them as null when the JSON is
  // dumped.
  if (const auto* x = std::get_if<double>(&value)) return *x;
  return nullptr;
}

Json action_items_json(const Node* member) {
  Json items = Json::array();
  const auto* list = list_of(member);
  if (list == nullptr) return items;
  for (const Node& entry : *list) {
    // Unusable entries are pushed too, so the array stays as long as the YAML list.
    items.push_back(action_item_json(action_item_repr(entry).into_action_item()));
  }
  return items;
}

Json decisions_json(const Node* member) {
  Json decisions = Json::array();
  const auto* list = list_of(member);
  if (list == nullptr) return decisions;
  for (const Node& entry : *list) {
    auto text = scalar_text(entry);
    // Entries already gathered are discarded: "a", a nested list, "c" gives an empty array, not a
    // partial list that would look complete.
    if (!text) return Json::array();
    decisions.push_back(std::move(*text));
  }
  return decisions;
}

Json chapters_json(const Node* member) {
  Json chapters = Json::array();
  const auto* list = list_of(member);
  if (list == nullptr) return chapters;
  for (const Node& entry : *list) {
    auto chapter = chapter_json(entry);
    if (!chapter) return Json::array();
    chapters.push_back(std::move(*chapter));
  }
  return chapters;
}

}  // namespace kelvanto::retrieval::tools
