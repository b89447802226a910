/*
 * Merges one contact into another and returns a new one, leaving both inputs unchanged. The
 * primary wins conflicts: the other contact only fills unset optional fields, adds aliases and
 * extra keys not yet there, and appends its body.
 */
#include "kelvanto/vault/contacts_merge.hpp"

#include <algorithm>

#include "kelvanto/base/unicode.hpp"

namespace kelvanto::vault {

namespace {

template <typename T>
void fill_gap(std::optional<T>& target, const std::optional<T>& other) {
  if (!target) target = other;
}

std::string merged_body(const std::string& primary, const std::string& other) {
  const std::string_view addition = base::unicode::trim(other);
  if (addition.empty()) return primary;
  if (base::unicode::is_blank(primary)) return other;
  // Keeps a repeated merge from adding the same text twice.
  if (primary.find(addition) != std::string::npos) return primary;
  // Trimmed first so that exactly one blank line separates the two texts, whatever line ends the
  // primary had.
  std::string body(base::unicode::trim_end(primary));
  body += "\n\n";
  body += addition;
  body += '\n';
  return body;
}

}  // namespace

Contact merge_contact_fields(const Contact& primary, const Contact& other, base::UtcInstant now) {
  Contact merged = primary;
  ContactFrontmatter& header = merged.frontmatter;
  const ContactFrontmatter& from = other.frontmatter;

  std::vector<std::string> seen;
  // Aliases are compared lower-cased but stored as written: with Ann present, ANN is dropped.
  for (const std::string& alias : header.aliases) seen.push_back(base::unicode::to_lower(alias));
  for (const std::string& alias : from.aliases) {
    std::string lower = base::unicode::to_lower(alias);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    header.aliases.push_back(alias);
  }

  fill_gap(header.company, from.company);
  fill_gap(header.email, from.email);
  fill_gap(header.role, from.role);
  fill_gap(header.phone, from.phone);
  fill_gap(header.voice_id, from.voice_id);

  for (const base::yaml::Entry& entry : from.extra) {
    // Only keys are compared, so a differing value in the other contact is dropped.
    const bool present = std::any_of(header.extra.begin(), header.extra.end(),
                                     [&](const base::yaml::Entry& own) { return own.key == entry.key; });
    if (!present) header.extra.push_back(entry);
  }

  header.created_at = std::min(header.created_at, from.created_at);
  header.updated_at = now;
  merged.body = merged_body(primary.body, other.body);
  return merged;
}

}  // namespace kelvanto::vault
