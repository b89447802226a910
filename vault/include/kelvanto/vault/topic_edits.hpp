#pragma once

#include <string>
#include <vector>

#include "kelvanto/vault/frontmatter.hpp"

// The note's manual topics (the header key `manual_topics`, beside `tags`) and the cleaning of
// the tag and topic lists a person types.
namespace kelvanto::vault {

inline constexpr std::string_view kManualTopicsKey = "manual_topics";

// The text entries of `manual_topics` in order; empty when the key is missing or not a list.
std::vector<std::string> manual_topics_of(const Frontmatter& header);

// Stores the topics as a list of texts in place (or appended); an empty list removes the key.
void set_manual_topics_key(Frontmatter& header, const std::vector<std::string>& topics);

// Entries trimmed, blank ones dropped, and later entries equal to an earlier one ignoring case
// (full lower-casing) dropped; the first spelling is kept, in the given order.
std::vector<std::string> normalize_tags(const std::vector<std::string>& entries);

}  // namespace kelvanto::vault
