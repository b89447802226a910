/*
 * Edits and searches a header's extra keys as a list scanned from the front, where new keys go at
 * the end and existing ones keep their place when their value changes, and gives the path of a
 * transcript reference in either of its forms.
 */
#include <algorithm>
#include <utility>

#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::vault {

namespace yaml = base::yaml;

namespace {

ExtraMap::iterator find_entry(ExtraMap& extra, const yaml::Node& key) {
  return std::find_if(extra.begin(), extra.end(), [&](const yaml::Entry& entry) { return entry.key == key; });
}

}  // namespace

std::optional<yaml::Node> set_extra_key(ExtraMap& extra, yaml::Node key, yaml::Node value) {
  auto found = find_entry(extra, key);
  if (found == extra.end()) {
    extra.push_back(yaml::Entry{std::move(key), std::move(value)});
    return std::nullopt;
  }
  return std::exchange(found->value, std::move(value));
}

std::optional<yaml::Node> remove_extra_key(ExtraMap& extra, const yaml::Node& key) {
  auto found = find_entry(extra, key);
  if (found == extra.end()) return std::nullopt;
  // The value is moved out first, because `erase` destroys the entry `found` points to.
  yaml::Node value = std::move(found->value);
  extra.erase(found);
  return value;
}

const yaml::Node* find_extra_key(const ExtraMap& extra, std::string_view key) {
  for (const yaml::Entry& entry : extra) {
    // A key that is not a string gives an empty optional, which never equals `key`.
    if (entry.key.as_string() == key) return &entry.value;
  }
  return nullptr;
}

const std::string& TranscriptRef::path() const {
  if (auto* plain = std::get_if<std::string>(&form)) return *plain;
  return std::get<Structured>(form).path;
}

}  // namespace kelvanto::vault
