/*
 * Gives the chat tools one way to read arguments, word errors, name entities and fetch note text.
 * Argument readers answer "not there" for a wrong type as well as for a missing member, so each
 * tool only has to test for presence. Meeting ids travel to the model with a prefix, and one
 * helper adds it while another takes it off again.
 */
#include "tool_support.hpp"

#include <fmt/format.h>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/frontmatter.hpp"

namespace kelvanto::retrieval::tools {

constexpr std::string_view kMeetingPrefix = "kelvanto:meeting/";

const Json* argument(const Json& arguments, std::string_view key) {
  // Null arguments, as parsed from a call that gave none, end here too.
  if (!arguments.is_object() || arguments.empty()) return nullptr;
  const auto found = arguments.find(key);
  // Points into `arguments`, so it is valid only while that object lives unchanged.
  return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::string> text_argument(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Blank text yields a present but empty string, so callers that need content must test for that
  // themselves.
  return std::string(base::unicode::trim(value->get_ref<const std::string&>()));
}

std::string missing_text_argument(std::string_view key) {
  return fmt::format("missing string argument \"{}\"", key);
}

std::string vault_failure(const vault::VaultError& error) {
  return "vault error: " + error.message();
}

std::string plain_meeting_id(std::string_view id) {
  std::string_view trimmed = base::unicode::trim(id);
  // Taken off once and only when present, so "kelvanto:meeting/m1" and "m1" both give "m1".
  if (trimmed.starts_with(kMeetingPrefix)) trimmed.remove_prefix(kMeetingPrefix.size());
  return std::string(trimmed);
}

ChatEntity meeting_entity(std::string_view note_id, std::string_view title) {
  return {std::string(kMeetingPrefix) + std::string(note_id), "meeting", std::string(title)};
}

ChatEntity person_entity(std::string_view slug, std::string_view name) {
  return {"kelvanto:person/" + std::string(slug), "person", std::string(name)};
}

std::string started_at_text(base::UtcInstant instant) {
  return base::format_rfc3339(instant, base::UtcSuffix::plus_zero);
}

std::expected<vault::Note, vault::VaultError> read_row_note(vault::Vault& vault, const vault::NoteRow& row) {
  return vault::read_note_file(vault.root() / row.rel_path);
}

std::optional<std::string> header_text(const vault::Note& note, std::string_view key) {
  const base::yaml::Node* value = vault::find_extra_key(note.frontmatter.extra, key);
  if (value == nullptr || !value->is_scalar()) return std::nullopt;
  // The tag is cleared on a copy because the note is read-only here.
  base::yaml::Node untagged = *value;
  untagged.set_tag({});
  // Copied into an owned string, since the local node ends with this call.
  if (const auto text = untagged.as_string()) return std::string(*text);
  return std::nullopt;
}

}  // namespace kelvanto::retrieval::tools
