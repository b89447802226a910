#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/json_error.hpp"
#include "kelvanto/base/yaml.hpp"

namespace kelvanto::vault {

// The one error type of the vault library: a kind and its rendered lower-case message.
class VaultError {
 public:
  enum class Kind {
    Io,                           // "io: {}"
    Sqlite,                       // "sqlite: {}"
    Json,                         // "json: {}"
    Yaml,                         // "yaml: {}"
    InvalidRelationalExtraction,  // "invalid relational extraction: {}"
    NotADirectory,                // "vault path is not a directory: {}"
    SchemaTooNew,                 // "vault was created by a newer Kelvanto (schema {}, max known {})"
    DraftNotFound,                // "draft {} not found under .kelvanto/captures"
    NoteNotFound,                 // "note {} not found in index"
    FrontmatterMissing,           // "note frontmatter missing or malformed in {}"
    ActionItemIndexOutOfRange,    // "action item index {} out of range for note {} ({} items)"
    ActionItemNotFound,           // "action item {} not found"
    DuplicateActionItemId,        // "action item id {} is duplicated ({} matches)"
    UnknownActionStatus,          // "unknown action item status {} (expected todo, …)"
    InvalidChapterContract,       // "invalid chapter contract: {}"
    TranscriptChanged,            // "transcript changed since it was read: {}"
    SearchQueryTooLong,           // "search query too long: {}"
  };

  static VaultError io(std::string_view cause);
  static VaultError io(const base::IoError& error);
  static VaultError sqlite(std::string_view cause);
  static VaultError json(std::string_view cause);
  static VaultError json(const base::json::Error& error);
  static VaultError yaml(std::string_view cause);
  static VaultError yaml(const base::yaml::Error& error);
  static VaultError invalid_relational_extraction(std::string_view description);
  static VaultError not_a_directory(const std::filesystem::path& path);
  static VaultError schema_too_new(std::uint32_t schema, std::uint32_t max_known);
  static VaultError draft_not_found(std::string_view draft_id);
  static VaultError note_not_found(std::string_view note_id);
  static VaultError frontmatter_missing(const std::filesystem::path& path);
  static VaultError action_item_index_out_of_range(std::size_t index, std::string_view note_id,
                                                   std::size_t count);
  static VaultError action_item_not_found(std::string_view item_id);
  static VaultError duplicate_action_item_id(std::string_view item_id, std::size_t matches);
  // The status is shown between double quotes, with escapes.
  static VaultError unknown_action_status(std::string_view status);
  static VaultError invalid_chapter_contract(std::string_view description);
  static VaultError transcript_changed(const std::filesystem::path& path);
  // What was over the limit, e.g. "65 words, at most 64 are searched".
  static VaultError search_query_too_long(std::string_view detail);

  Kind kind() const { return kind_; }
  // The whole text, e.g. "note 01J… not found in index".
  const std::string& message() const { return message_; }

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  VaultError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace kelvanto::vault
