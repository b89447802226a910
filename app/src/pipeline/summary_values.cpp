/*
 * Reads the summary values stored in a note's header back into the form of a parsed reply, so that
 * they can be rendered again. summary_of_header collects the text, action items, decisions and
 * tags. The two lists go through strict readers that fail on the first bad entry; when that
 * happens, readable_entries tries the entries one by one and keeps those that can be read. Custom
 * tags are dropped at each level before a value's shape is judged.
 */
#include "kelvanto/app/pipeline/summary_values.hpp"

#include "kelvanto/base/yaml_decode.hpp"
#include "kelvanto/vault/summary_merge.hpp"

namespace kelvanto::app::pipeline {
namespace {

namespace yaml = base::yaml;

// Tags written with two exclamation marks are short for this prefix in YAML, so "!!str" is a core
// tag and stays.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// A custom tag (`!x value`) says nothing about the value's shape; core tags ("!!str") still decide it.
yaml::Node looked_through(const yaml::Node& node) {
  // Works on a copy, so the stored node keeps its tag. Only the node's own tag is dropped here;
  // the values inside it are looked through when they are read in turn.
  yaml::Node copy = node;
  if (!copy.tag().empty() && !copy.tag().starts_with(kCoreTagPrefix)) copy.set_tag({});
  return copy;
}

// The returned field writes to target by reference, so target has to live until decoding is over.
// The callers keep both in the same function.
yaml::Field optional_text(std::string_view name, std::optional<std::string>& target) {
  return {name, false,
          [&target](const yaml::Node& value, const yaml::Path& path) -> std::expected<void, yaml::Error> {
            auto text = yaml::decode_string(looked_through(value), path);
            if (!text) return std::unexpected(std::move(text.error()));
            target = std::move(*text);
            return {};
          }};
}

// Gives one message for an entry that fits neither the text form nor the mapping form. It points
// at the entry as a whole; the error of the single field that failed is not passed on.
yaml::Error no_variant(const yaml::Node& entry, std::string_view name, const yaml::Path& path) {
  return yaml::make_error(yaml::ErrorKind::custom,
                          std::string("data did not match any variant of untagged enum ") + std::string(name),
                          path, entry.mark());
}

// Accepts an entry as bare text or as a mapping. "Send notes" gives an item with only its text,
// while {text: Send notes, done: true} fills the matching fields of Full.
std::expected<summarize::ActionItemRepr, yaml::Error> read_action_item(const yaml::Node& raw,
                                                                       const yaml::Path& path) {
  const yaml::Node entry = looked_through(raw);
  if (const auto text = entry.as_string()) return summarize::ActionItemRepr{std::string(*text)};
  if (!entry.is_mapping()) return std::unexpected(no_variant(entry, "ActionItemRepr", path));
  summarize::ActionItemRepr::Full full;
  const yaml::Field fields[] = {
      optional_text("text", full.text),
      optional_text("owner", full.owner),
      optional_text("due", full.due),
      optional_text("due_date", full.due_date),
      optional_text("source", full.source),
      {"done", false,
       [&full](const yaml::Node& value, const yaml::Path& at) -> std::expected<void, yaml::Error> {
         auto done = yaml::decode_bool(looked_through(value), at);
         if (!done) return std::unexpected(std::move(done.error()));
         full.done = *done;
         return {};
       }},
      optional_text("status", full.status),
  };
  if (!yaml::decode_struct(entry, "Full", path, fields))
    return std::unexpected(no_variant(entry, "ActionItemRepr", path));
  // The fields above refer to members of full, so it may be moved from only now that decoding has
  // finished.
  return summarize::ActionItemRepr{std::move(full)};
}

// The counterpart of decision_entry: it takes a bare text or a mapping. Bare text sets no status,
// which leaves the one a new GeneratedDecision starts with.
std::expected<summarize::GeneratedDecision, yaml::Error> read_decision(const yaml::Node& raw,
                                                                       const yaml::Path& path) {
  const yaml::Node entry = looked_through(raw);
  summarize::GeneratedDecision decision;
  if (const auto text = entry.as_string()) {
    decision.text = std::string(*text);
    return decision;
  }
  if (!entry.is_mapping()) return std::unexpected(no_variant(entry, "DecisionRepr", path));
  std::optional<std::string> text;
  // Read into a separate string because the decision holds an enum value, which is worked out from
  // this word below.
  std::optional<std::string> status;
  const yaml::Field fields[] = {
      {"text", true,
       [&text](const yaml::Node& value, const yaml::Path& at) -> std::expected<void, yaml::Error> {
         auto read = yaml::decode_string(looked_through(value), at);
         if (!read) return std::unexpected(std::move(read.error()));
         text = std::move(*read);
         return {};
       }},
      optional_text("owner", decision.owner),
      optional_text("status", status),
  };
  if (!yaml::decode_struct(entry, "Full", path, fields))
    return std::unexpected(no_variant(entry, "DecisionRepr", path));
  decision.text = std::move(text).value_or("");
  // A word that normalize_decision_status does not know counts as decided, so an unusual status
  // does not cost the whole entry. Without a status key the decision keeps its initial one.
  if (status)
    decision.status =
        summarize::normalize_decision_status(*status).value_or(summarize::DecisionStatus::decided);
  return decision;
}

// Null is an empty list, a sequence is read entry by entry, anything else is an error.
template <class Item, class Read>
std::expected<std::vector<Item>, yaml::Error> list_from_value(const yaml::Node& raw, Read read) {
  const yaml::Node value = looked_through(raw);
  if (value.is_null()) return std::vector<Item>{};
  if (!value.is_sequence()) return std::unexpected(yaml::invalid_type(value, "a sequence", {}));
  std::vector<Item> items;
  items.reserve(value.items().size());
  // The first entry that cannot be read fails the whole list, and its index goes into the path
  // handed to read, so that an error can name the place.
  for (std::size_t i = 0; i < value.items().size(); ++i) {
    auto item = read(value.items()[i], yaml::Path().index(i));
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

std::expected<std::vector<summarize::GeneratedActionItem>, base::yaml::Error> action_items_from_value(
    const base::yaml::Node& value) {
  return list_from_value<summarize::GeneratedActionItem>(
      value,
      [](const yaml::Node& entry,
         const yaml::Path& path) -> std::expected<summarize::GeneratedActionItem, yaml::Error> {
        // An action item is read in its stored form first and then converted, unlike a decision,
        // for which read_decision already returns the final type.
        auto repr = read_action_item(entry, path);
        if (!repr) return std::unexpected(std::move(repr.error()));
        return std::move(*repr).into_action_item();
      });
}

std::expected<std::vector<summarize::GeneratedDecision>, base::yaml::Error> decisions_from_value(
    const base::yaml::Node& value) {
  return list_from_value<summarize::GeneratedDecision>(value, read_decision);
}

namespace {

// The list's readable entries: one entry a person wrote in a form of their own hides none of
// the others.
template <class Item>
std::vector<Item> readable_entries(const yaml::Node& stored,
                                   std::expected<std::vector<Item>, yaml::Error> (*read)(const yaml::Node&)) {
  // If the whole list reads well, it is returned as it is. A null value also ends here, as an
  // empty list.
  if (auto all = read(stored)) return std::move(*all);
  std::vector<Item> items;
  const yaml::Node value = looked_through(stored);
  // A value that is neither null nor a list gives no entries and no error.
  if (!value.is_sequence()) return items;
  for (const yaml::Node& entry : value.items()) {
    // Wrapping each entry in a list of one lets the same strict reader judge it alone. From ["Send
    // notes", [1, 2], "Book room"] the full read fails at index 1, and this loop keeps the first
    // and third entries in their order.
    if (auto one = read(yaml::Node::sequence({entry}))) items.insert(items.end(), one->begin(), one->end());
  }
  return items;
}

}  // namespace

// Nothing here fails: a missing key or an unreadable value leaves its part of the result empty.
// The title and the meeting type are not read from the header and stay as a new SummaryRepr has
// them.
summarize::SummaryRepr summary_of_header(const vault::Frontmatter& header) {
  summarize::SummaryRepr summary;
  if (const auto* text = vault::find_extra_key(header.extra, vault::kSummaryKey)) {
    const yaml::Node value = looked_through(*text);
    if (const auto string = value.as_string()) summary.summary = std::string(*string);
  }
  if (const auto* items = vault::find_extra_key(header.extra, vault::kActionItemsKey))
    summary.action_items = readable_entries(*items, action_items_from_value);
  if (const auto* decisions = vault::find_extra_key(header.extra, vault::kDecisionsKey))
    summary.decisions = readable_entries(*decisions, decisions_from_value);
  // The reverse of render_summary_markdown, which turns topics into tags.
  summary.topics = header.tags;
  return summary;
}

}  // namespace kelvanto::app::pipeline
