#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files_test_support.hpp"
#include "kelvanto/vault/frontmatter.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/note_files.hpp"
#include "kelvanto/vault/vault.hpp"

// A real vault in a temporary folder, with its index outside it, for the index, search and scan
// tests.
namespace kelvanto::vault::testing {

namespace fs = std::filesystem;

class TempVault {
 public:
  TempVault() { reopen(); }

  fs::path root() const { return base_ / "vault"; }
  fs::path index_root() const { return base_ / "data"; }
  fs::path meetings() const { return root() / "meetings"; }
  Vault& vault() { return *vault_; }

  // Drops the handle (and its connection), e.g. before fork(): a connection must not cross it.
  void close() { vault_.reset(); }

  void reopen() {
    vault_.reset();
    auto opened = Vault::open(root(), index_root());
    if (!opened) throw std::runtime_error(opened.error().message());
    vault_ = std::move(*opened);
  }

  // One integer from a query on the vault's own connection.
  std::int64_t count(std::string_view sql) {
    LockedIndex index = vault_->lock_index();
    auto statement = Statement::prepare(index->db(), sql);
    if (!statement || !statement->step().value_or(false)) throw std::runtime_error(std::string(sql));
    return statement->column_int64(0);
  }

 private:
  TempFolder base_;  // outlives the handle
  std::shared_ptr<Vault> vault_;
};

inline Frontmatter note_header(std::string id, std::string title) {
  Frontmatter header;
  header.id = std::move(id);
  header.title = std::move(title);
  header.started_at = utc("2025-03-05T14:07:09Z");
  return header;
}

// Writes the note file and its index row, as every writer of a note does.
inline void write_and_index(Vault& vault, const fs::path& path, const Frontmatter& header,
                            std::string_view body) {
  fs::create_directories(path.parent_path());
  if (auto written = write_note_file(path, header, body); !written) {
    throw std::runtime_error(written.error().message());
  }
  const std::string transcript = split_transcript_section(body).value_or("");
  if (auto indexed = index_note(vault, path, header, body, transcript); !indexed) {
    throw std::runtime_error(indexed.error().message());
  }
}

}  // namespace kelvanto::vault::testing
