#pragma once

#include <span>
#include <string>
#include <string_view>

// The index database's schema: creation statements and the additive column migrations that bring
// a database written by an older version up to date.
namespace kelvanto::vault {

// Every ordinary table and secondary index, each "IF NOT EXISTS", as one batch.
extern const std::string_view kIndexSchemaBatch;

// "CREATE VIRTUAL TABLE [IF NOT EXISTS ]notes_fts USING fts5(title, body, transcript,
// tokenize='unicode61 remove_diacritics 2')".
std::string notes_fts_create_statement(bool if_not_exists);

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view type;
};

// In the order they run.
std::span<const ColumnMigration> column_migrations();

// The name of every table and index the batch creates, and the full-text table's.
std::span<const std::string_view> schema_object_names();

}  // namespace kelvanto::vault
