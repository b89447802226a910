#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/yaml.hpp"
#include "kelvanto/vault/frontmatter.hpp"

// What the vault's single-note reads and the calendar key do to a note's text and header.
namespace kelvanto::vault {

// The content of the body's "My notes" section with line breaks (only) stripped at both ends;
// nothing when there is no section or it holds nothing but line breaks.
std::optional<std::string> manual_notes_of(std::string_view body);

// Sets (or, without a value, removes) the header's `calendar` key; a non-blank event title
// replaces a placeholder title when a value is set. Returns whether the header changed.
bool apply_note_calendar(Frontmatter& header, const std::optional<base::yaml::Node>& calendar,
                         std::optional<std::string_view> event_title);

}  // namespace kelvanto::vault
