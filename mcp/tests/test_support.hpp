/*
 * Helpers for preparing files on disk and for looking at what the server left behind. Tests copy a
 * fixture vault or write single files, run the server, then examine its output as lines or its
 * database through SQL. The functions share no state, and each SQL call opens and closes its own
 * connection. Failures surface differently: `sql_exec` throws, whereas `sql_column` and
 * `read_file` give back an empty result.
 */
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::mcp::testing {

using base::TempDir;

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the bytes
// exactly as given.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Creates the file if needed but, unlike `write_file`, not its folder.
inline void append_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A copy of a fixture vault of this directory's fixtures folder inside `into`.
inline std::filesystem::path copy_fixture_vault(const std::string& name, const std::filesystem::path& into) {
  std::filesystem::path target = into / name;
  std::filesystem::copy(std::filesystem::path(KELVANTO_TEST_DIR) / "tests" / "fixtures" / name, target,
                        std::filesystem::copy_options::recursive);
  return target;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a line feed still counts, while a closing line feed adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs SQL on a database file through its own connection.
inline void sql_exec(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied before `message` is freed, as the exception below still needs the text. `message` stays
  // null on success.
  std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  // Thrown only after closing, so the connection is released on failure too.
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + error);
}

// Returns the first column of every row, in the order the query yields them.
inline std::vector<std::string> sql_column(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> values;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Reading pointer and length separately keeps NUL bytes inside a value. An SQL NULL gives a
      // null pointer and size 0, and so becomes "".
      const void* data = sqlite3_column_blob(stmt, 0);
      int size = sqlite3_column_bytes(stmt, 0);
      values.emplace_back(data ? static_cast<const char*>(data) : "", static_cast<std::size_t>(size));
    }
  }
  // The statement must be finalized before its connection closes; sqlite3_close refuses while one
  // is open. After a failed prepare `stmt` is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return values;
}

}  // namespace kelvanto::mcp::testing
