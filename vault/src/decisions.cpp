/*
 * Reads one YAML entry as a decision, accepting either plain text or a mapping with `text` and
 * optional `owner` and `status`, and returns nothing for other shapes.
 */
#include "kelvanto/vault/decisions.hpp"

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/action_items.hpp"

namespace kelvanto::vault {

std::optional<Decision> Decision::from_yaml(const base::yaml::Node& entry) {
  if (const std::optional<std::string_view> plain = entry.as_string()) {
    const std::string_view text = base::unicode::trim(*plain);
    if (text.empty()) return std::nullopt;
    return Decision{std::string(text), std::nullopt, std::nullopt};
  }
  if (!entry.is_mapping()) return std::nullopt;
  std::optional<std::string> text = yaml_string_field(entry, "text");
  if (!text) return std::nullopt;
  Decision decision{std::move(*text), std::nullopt, yaml_string_field(entry, "owner")};
  // A status that is not a string is left unset, and the decision is still kept.
  if (const base::yaml::Node* status = entry.find("status")) {
    if (const std::optional<std::string_view> word = status->as_string())
      decision.status = std::string(*word);
  }
  return decision;
}

}  // namespace kelvanto::vault
