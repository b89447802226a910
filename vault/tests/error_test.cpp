/*
 * Pins the kind and the exact text of VaultError values, one table row per factory call. A single
 * loop compares both, so a reworded message or a factory that sets the wrong kind fails here.
 */
#include "kelvanto/vault/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelvanto::vault {
namespace {

// The messages carry their arguments, such as paths, ids and counts, so swapped arguments show up
// as well: index 3 of 2 items must not read as index 2 of 3.
TEST(VaultError, RendersEveryKindWithItsMessage) {
  using K = VaultError::Kind;
  // Some inputs are chosen for their edges. 4294967295 is the largest 32-bit unsigned value and
  // would print as -1 if it were treated as signed. The unknown status holds a double quote, an
  // apostrophe and a newline: the quote and the newline come out escaped, the apostrophe as it is.
  const std::tuple<VaultError, K, std::string> cases[] = {
      {VaultError::io(base::IoError::from_errno(ENOENT)), K::Io,
       "io: No such file or directory (os error 2)"},
      {VaultError::sqlite("database is locked"), K::Sqlite, "sqlite: database is locked"},
      {VaultError::json("expected value at line 1 column 1"), K::Json,
       "json: expected value at line 1 column 1"},
      {VaultError::yaml(base::yaml::Error{base::yaml::ErrorKind::missing_field, "missing field `id`"}),
       K::Yaml, "yaml: missing field `id`"},
      {VaultError::invalid_relational_extraction("bad edge"), K::InvalidRelationalExtraction,
       "invalid relational extraction: bad edge"},
      {VaultError::not_a_directory("/v/file.md"), K::NotADirectory,
       "vault path is not a directory: /v/file.md"},
      {VaultError::schema_too_new(7, 4294967295u), K::SchemaTooNew,
       "vault was created by a newer Kelvanto (schema 7, max known 4294967295)"},
      {VaultError::draft_not_found("D1"), K::DraftNotFound, "draft D1 not found under .kelvanto/captures"},
      {VaultError::note_not_found("N1"), K::NoteNotFound, "note N1 not found in index"},
      {VaultError::frontmatter_missing("/v/meetings/a.md"), K::FrontmatterMissing,
       "note frontmatter missing or malformed in /v/meetings/a.md"},
      {VaultError::action_item_index_out_of_range(3, "N1", 2), K::ActionItemIndexOutOfRange,
       "action item index 3 out of range for note N1 (2 items)"},
      {VaultError::action_item_not_found("A1"), K::ActionItemNotFound, "action item A1 not found"},
      {VaultError::duplicate_action_item_id("A1", 2), K::DuplicateActionItemId,
       "action item id A1 is duplicated (2 matches)"},
      {VaultError::unknown_action_status("wo\"n't\n"), K::UnknownActionStatus,
       "unknown action item status \"wo\\\"n't\\n\" (expected todo, in_progress, done, cancelled or "
       "deferred)"},
      {VaultError::invalid_chapter_contract("overlap"), K::InvalidChapterContract,
       "invalid chapter contract: overlap"},
      {VaultError::search_query_too_long("65 words, at most 64 are searched"), K::SearchQueryTooLong,
       "search query too long: 65 words, at most 64 are searched"},
  };
  for (const auto& [error, kind, message] : cases) {
    // Non-fatal checks let the loop go on, so one run reports all rows that differ.
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
  }
}

}  // namespace
}  // namespace kelvanto::vault
