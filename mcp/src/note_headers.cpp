/*
 * Reads decisions, action items and chapters from a note's YAML header into typed values, and
 * renders action items, chapters and plain YAML as JSON. The readers differ in strictness: one
 * entry that is not text empties the decisions, one bad chapter fails the whole list, while action
 * items are read leniently, entry by entry. Tags matter throughout: some readers strip them from a
 * copy, the action item reader skips entries that hold one, and the JSON form keeps them as keys.
 */
#include "kelvanto/mcp/note_headers.hpp"

#include <cmath>
#include <filesystem>
#include <variant>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/status_normalize.hpp"

namespace kelvanto::mcp {
namespace {

using base::yaml::Node;

// Searches the whole subtree, mapping keys included, so an untagged record with one tagged value
// deep inside still counts as tagged.
bool carries_tag(const Node& node) {
  if (!node.tag().empty()) return true;
  for (const auto& item : node.items()) {
    if (carries_tag(item)) return true;
  }
  for (const auto& entry : node.entries()) {
    if (carries_tag(entry.key) || carries_tag(entry.value)) return true;
  }
  return false;
}

// A missing key and a value that is not text give the same empty result, so callers cannot tell
// them apart.
std::optional<std::string> string_member(const Node& record, std::string_view key) {
  const Node* value = record.find(key);
  if (value == nullptr) return std::nullopt;
  if (auto text = value->as_string()) return std::string(*text);
  return std::nullopt;
}

HeaderActionItem item_from_record(const Node& record) {
  HeaderActionItem item;
  item.text = string_member(record, "text").value_or("");
  item.owner = string_member(record, "owner");
  item.due = string_member(record, "due");
  item.source = string_member(record, "source");
  if (auto due_date = string_member(record, "due_date")) {
    // A date that does not parse is dropped without losing the item; the `due` text is read
    // separately and is unaffected.
    if (auto date = base::parse_ymd(base::unicode::trim(*due_date))) item.due_date = *date;
  }
  std::optional<bool> done;
  if (const Node* flag = record.find("done")) {
    Node::Value value = flag->value();
    if (auto* boolean = std::get_if<bool>(&value)) done = *boolean;
  }
  std::optional<ActionItemState> by_status;
  if (auto status = string_member(record, "status")) by_status = normalize_action_status(*status);
  // A recognised status outranks the flag: `done: true` with a status that normalizes to open
  // gives an open item. Only when the status is missing or unknown does `done` decide, and without
  // a boolean there the item is open.
  if (by_status) {
    item.state = *by_status;
  } else {
    item.state = done.value_or(false) ? ActionItemState::done : ActionItemState::open;
  }
  return item;
}

std::optional<std::uint64_t> unsigned_of(const Node& node) {
  if (!node.is_scalar()) return std::nullopt;
  Node::Value value = node.value();
  // Only a value held as unsigned is taken. Signed and floating values are refused, not converted,
  // which makes `chapter_from` reject the chapter.
  if (auto* n = std::get_if<std::uint64_t>(&value)) return *n;
  return std::nullopt;
}

// Keep these names in step with the members `chapter_from` reads. A name listed here but not read
// there would be lost, since it would not reach `extra` either.
bool is_chapter_key(std::string_view key) {
  for (std::string_view known :
       {"id", "title", "start_segment_id", "end_segment_id", "source", "start_ms", "end_ms"}) {
    if (key == known) return true;
  }
  return false;
}

std::optional<HeaderChapter> chapter_from(const Node& entry) {
  Node mapping = untagged(entry);
  if (!mapping.is_mapping()) return std::nullopt;
  HeaderChapter chapter;
  // All five texts and both times below are required; the first one missing or of another type
  // rejects the chapter.
  for (auto [key, target] :
       {std::pair{"id", &chapter.id}, std::pair{"title", &chapter.title},
        std::pair{"start_segment_id", &chapter.start_segment_id},
        std::pair{"end_segment_id", &chapter.end_segment_id}, std::pair{"source", &chapter.source}}) {
    auto text = string_member(mapping, key);
    if (!text) return std::nullopt;
    *target = std::move(*text);
  }
  for (auto [key, target] :
       {std::pair{"start_ms", &chapter.start_ms}, std::pair{"end_ms", &chapter.end_ms}}) {
    const Node* value = mapping.find(key);
    if (value == nullptr) return std::nullopt;
    auto number = unsigned_of(*value);
    if (!number) return std::nullopt;
    *target = *number;
  }
  for (const auto& member : mapping.entries()) {
    auto name = member.key.as_string();
    // Keys that are not text fall through to `extra` too, so unknown members are carried along in
    // their original order.
    if (name && is_chapter_key(*name)) continue;
    chapter.extra.push_back(member);
  }
  return chapter;
}

// The text under which a mapping key is written; nothing for a key that has none.
std::optional<std::string> key_text(const Node& key) {
  if (!key.is_scalar()) return std::nullopt;
  Node::Value value = key.value();
  if (auto* text = std::get_if<std::string_view>(&value)) return std::string(*text);
  // Keys of other types become text as well: the boolean true gives "true" and the number 12 gives
  // "12". A null key has no text, so its member is left out of the JSON.
  if (auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return compact_json(yaml_to_json(key));
}

std::string tag_key(const std::string& tag) {
  return tag.starts_with('!') ? tag : "!" + tag;
}

}  // namespace

// Clears the tag of the top node only; tags on nested nodes stay in the copy.
Node untagged(const Node& value) {
  Node copy = value;
  copy.set_tag({});
  return copy;
}

std::vector<std::string> read_decisions(const vault::Note& note) {
  const Node* value = vault::find_extra_key(note.frontmatter.extra, "decisions");
  if (value == nullptr) return {};
  Node list = untagged(*value);
  if (!list.is_sequence()) return {};
  std::vector<std::string> decisions;
  for (const auto& entry : list.items()) {
    const Node plain = untagged(entry);
    auto text = plain.as_string();
    if (!text) return {};
    decisions.emplace_back(*text);
  }
  return decisions;
}

std::optional<ActionItemState> normalize_action_status(std::string_view status) {
  auto group = vault::normalize_action_status(status);
  if (!group) return std::nullopt;
  switch (*group) {
    case vault::ActionStatusGroup::open:
      return ActionItemState::open;
    case vault::ActionStatusGroup::done:
      return ActionItemState::done;
    case vault::ActionStatusGroup::dropped:
      return ActionItemState::deferred;
  }
  // Reached only for a group the switch does not name. Such a status reads as unknown, and
  // `item_from_record` then falls back to the `done` flag.
  return std::nullopt;
}

std::vector<HeaderActionItem> read_action_items(const Node& list) {
  std::vector<HeaderActionItem> items;
  for (const auto& entry : list.items()) {
    // An entry of a form of its own says nothing about the others.
    if (carries_tag(entry)) continue;
    if (entry.is_mapping()) {
      items.push_back(item_from_record(entry));
    } else if (auto text = entry.as_string()) {
      items.push_back(HeaderActionItem{.text = std::string(*text)});
    } else {
      // An entry that is neither record nor text still yields a blank item, so only tagged entries
      // shorten the list.
      items.push_back(HeaderActionItem{});
    }
  }
  return items;
}

// All or nothing: the error carries no reason, and an empty list is a success with no chapters.
std::expected<std::vector<HeaderChapter>, std::monostate> read_chapters(const Node& list) {
  std::vector<HeaderChapter> chapters;
  for (const auto& entry : list.items()) {
    auto chapter = chapter_from(entry);
    if (!chapter) return std::unexpected(std::monostate{});
    chapters.push_back(std::move(*chapter));
  }
  return chapters;
}

// Joins the audio name to the note's folder as text, without looking at the disk: "./a.wav" in
// "meetings/x.md" gives "meetings/a.wav". Only one leading "./" is removed.
std::string audio_vault_path(std::string_view note_rel_path, std::string_view audio) {
  std::filesystem::path folder = std::filesystem::path(std::string(note_rel_path)).parent_path();
  if (audio.size() >= 2 && audio.starts_with("./")) audio.remove_prefix(2);
  std::string joined = (folder / std::string(audio)).string();
  std::string text = base::unicode::to_valid_utf8(joined);
  // Replacing single bytes is sound here because the text is already valid UTF-8, where a
  // backslash byte is never part of a longer character.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// An open item gets neither `done` nor `status`, and a deferred one gets `status` alone; absent
// optional fields are omitted, not written as null.
Json action_item_json(const HeaderActionItem& item) {
  Json out{{"text", item.text}};
  if (item.state == ActionItemState::done) {
    out["done"] = true;
    out["status"] = "completed";
  } else if (item.state == ActionItemState::deferred) {
    out["status"] = "deferred";
  }
  if (item.due) out["due"] = *item.due;
  if (item.due_date) out["due_date"] = base::format_ymd(*item.due_date);
  if (item.owner) out["owner"] = *item.owner;
  if (item.source) out["source"] = *item.source;
  return out;
}

Json chapter_json(const HeaderChapter& chapter) {
  Json out = Json::object();
  // Extra members go in first so that the chapter's own fields win if a name occurs in both.
  for (const auto& member : chapter.extra) {
    if (auto name = key_text(member.key)) out[*name] = yaml_to_json(member.value);
  }
  out["end_ms"] = chapter.end_ms;
  out["end_segment_id"] = chapter.end_segment_id;
  out["id"] = chapter.id;
  out["source"] = chapter.source;
  out["start_ms"] = chapter.start_ms;
  out["start_segment_id"] = chapter.start_segment_id;
  out["title"] = chapter.title;
  return out;
}

Json yaml_to_json(const Node& value) {
  // The tag is handled before the kind of value, so `!due x` becomes {"!due": "x"}. The recursion
  // gets a copy without the tag; passing the value itself would never end.
  if (!value.tag().empty()) return Json{{tag_key(value.tag()), yaml_to_json(untagged(value))}};
  if (value.is_sequence()) {
    Json out = Json::array();
    for (const auto& item : value.items()) out.push_back(yaml_to_json(item));
    return out;
  }
  if (value.is_mapping()) {
    Json out = Json::object();
    for (const auto& entry : value.entries()) {
      // Keys that differ in YAML can share one text, such as true and "true"; the later entry then
      // replaces the earlier.
      if (auto name = key_text(entry.key)) out[*name] = yaml_to_json(entry.value);
    }
    return out;
  }
  Node::Value scalar = value.value();
  if (auto* flag = std::get_if<bool>(&scalar)) return *flag;
  if (auto* n = std::get_if<std::int64_t>(&scalar)) return *n;
  if (auto* n = std::get_if<std::uint64_t>(&scalar)) return *n;
  // JSON has no form for infinity or NaN, so these become null.
  if (auto* x = std::get_if<double>(&scalar)) return std::isfinite(*x) ? Json(*x) : Json(nullptr);
  if (auto* text = std::get_if<std::string_view>(&scalar)) return std::string(*text);
  return nullptr;
}

}  // namespace kelvanto::mcp
