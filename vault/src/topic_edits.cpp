/*
 * Reads and writes the topic list kept under one extra key of a note's frontmatter, and cleans up
 * tag lists. Reading takes the string entries of a YAML sequence and passes over other entries; a
 * missing key or a value of another shape gives an empty list. Storing an empty list removes the
 * key.
 */
#include "kelvanto/vault/topic_edits.hpp"

#include <algorithm>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

std::vector<std::string> manual_topics_of(const Frontmatter& header) {
  std::vector<std::string> topics;
  const yaml::Node* value = find_extra_key(header.extra, kManualTopicsKey);
  if (value == nullptr || !value->is_sequence()) return topics;
  for (const yaml::Node& entry : value->items()) {
    if (const std::optional<std::string_view> text = entry.as_string()) topics.emplace_back(*text);
  }
  return topics;
}

void set_manual_topics_key(Frontmatter& header, const std::vector<std::string>& topics) {
  yaml::Node key = yaml::Node::string(std::string(kManualTopicsKey));
  if (topics.empty()) {
    remove_extra_key(header.extra, key);
    return;
  }
  std::vector<yaml::Node> items;
  for (const std::string& topic : topics) items.push_back(yaml::Node::string(topic));
  set_extra_key(header.extra, std::move(key), yaml::Node::sequence(std::move(items)));
}

// Lowered copies are compared, but the first spelling is what stays, in input order: {" Rust ",
// "rust", "Go"} gives {"Rust", "Go"}.
std::vector<std::string> normalize_tags(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (const std::string& entry : entries) {
    const std::string_view trimmed = base::unicode::trim(entry);
    if (trimmed.empty()) continue;
    std::string lowered = base::unicode::to_lower(trimmed);
    if (std::ranges::find(folded, lowered) != folded.end()) continue;
    folded.push_back(std::move(lowered));
    kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace kelvanto::vault
