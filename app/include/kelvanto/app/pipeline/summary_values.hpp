#pragma once

#include <expected>
#include <vector>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/summarize/normalize.hpp"
#include "kelvanto/summarize/protocol.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// A note header's stored summary values read back into the form the summary renderer takes, so
// that writers can render the generated sections again from what the note holds now.
namespace kelvanto::app::pipeline {

// `action_items` as stored: null is none, a sequence gives one item per entry (a text, or a
// mapping read as the summarizer's reply reads an action item), anything else is an error, and
// so is one entry that is neither. A custom YAML tag is looked through.
std::expected<std::vector<summarize::GeneratedActionItem>, base::yaml::Error> action_items_from_value(
    const base::yaml::Node& value);

// `decisions` as stored, with the same rules: a text is a decided decision without an owner; a
// mapping has `text` and optionally `owner` and `status` (an unknown or missing word is decided).
std::expected<std::vector<summarize::GeneratedDecision>, base::yaml::Error> decisions_from_value(
    const base::yaml::Node& value);

// The header's summary text (a text value, else empty), its readable action items and decisions
// (an unreadable entry is left out, the others still count) and its tags as topics; no title and
// no meeting type.
summarize::SummaryRepr summary_of_header(const vault::Frontmatter& header);

}  // namespace kelvanto::app::pipeline
