/*
 * Builds the vault's errors, pairing a kind that code can branch on with a finished message for
 * people to read. The factories for io, sqlite, json and yaml put their own prefix before the
 * cause. Their overloads taking a library error turn it into text and pass it to the string
 * overload, so the prefix is written once. The others place their arguments in a fixed sentence.
 */
#include "kelvanto/vault/error.hpp"

#include <fmt/format.h>

#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::vault {

// `cause` must come without the prefix: a message already made here would read "io: io: ...".
VaultError VaultError::io(std::string_view cause) {
  return {Kind::Io, fmt::format("io: {}", cause)};
}
VaultError VaultError::io(const base::IoError& error) {
  return io(error.message());
}
VaultError VaultError::sqlite(std::string_view cause) {
  return {Kind::Sqlite, fmt::format("sqlite: {}", cause)};
}
VaultError VaultError::json(std::string_view cause) {
  return {Kind::Json, fmt::format("json: {}", cause)};
}
VaultError VaultError::json(const base::json::Error& error) {
  return json(error.to_string());
}
VaultError VaultError::yaml(std::string_view cause) {
  return {Kind::Yaml, fmt::format("yaml: {}", cause)};
}
// Only the message text is kept; the error's kind does not reach the caller.
VaultError VaultError::yaml(const base::yaml::Error& error) {
  return yaml(error.message);
}

VaultError VaultError::invalid_relational_extraction(std::string_view description) {
  return {Kind::InvalidRelationalExtraction, fmt::format("invalid relational extraction: {}", description)};
}

VaultError VaultError::not_a_directory(const std::filesystem::path& path) {
  return {Kind::NotADirectory, fmt::format("vault path is not a directory: {}", path.string())};
}

// Schema 7 where 5 is the highest known gives "(schema 7, max known 5)".
VaultError VaultError::schema_too_new(std::uint32_t schema, std::uint32_t max_known) {
  return {Kind::SchemaTooNew,
          fmt::format("vault was created by a newer Kelvanto (schema {}, max known {})", schema, max_known)};
}

VaultError VaultError::draft_not_found(std::string_view draft_id) {
  return {Kind::DraftNotFound, fmt::format("draft {} not found under .kelvanto/captures", draft_id)};
}

VaultError VaultError::note_not_found(std::string_view note_id) {
  return {Kind::NoteNotFound, fmt::format("note {} not found in index", note_id)};
}

VaultError VaultError::frontmatter_missing(const std::filesystem::path& path) {
  return {Kind::FrontmatterMissing,
          fmt::format("note frontmatter missing or malformed in {}", path.string())};
}

// Both numbers are printed as passed, with no adjustment: index 3 with count 3 reads "index 3 out
// of range" and "(3 items)".
VaultError VaultError::action_item_index_out_of_range(std::size_t index, std::string_view note_id,
                                                      std::size_t count) {
  return {Kind::ActionItemIndexOutOfRange,
          fmt::format("action item index {} out of range for note {} ({} items)", index, note_id, count)};
}

VaultError VaultError::action_item_not_found(std::string_view item_id) {
  return {Kind::ActionItemNotFound, fmt::format("action item {} not found", item_id)};
}

// Kept apart from the not-found kind, so a caller can tell an id with no item from one that
// several share.
VaultError VaultError::duplicate_action_item_id(std::string_view item_id, std::size_t matches) {
  return {Kind::DuplicateActionItemId,
          fmt::format("action item id {} is duplicated ({} matches)", item_id, matches)};
}

// The accepted words are spelled out in the message, so this text has to change along with the set
// of statuses.
VaultError VaultError::unknown_action_status(std::string_view status) {
  return {
      Kind::UnknownActionStatus,
      fmt::format("unknown action item status {} (expected todo, in_progress, done, cancelled or deferred)",
                  base::debug_quoted(status))};
}

VaultError VaultError::invalid_chapter_contract(std::string_view description) {
  return {Kind::InvalidChapterContract, fmt::format("invalid chapter contract: {}", description)};
}

VaultError VaultError::search_query_too_long(std::string_view detail) {
  return {Kind::SearchQueryTooLong, fmt::format("search query too long: {}", detail)};
}

VaultError VaultError::transcript_changed(const std::filesystem::path& path) {
  return {Kind::TranscriptChanged, fmt::format("transcript changed since it was read: {}", path.string())};
}

}  // namespace kelvanto::vault
