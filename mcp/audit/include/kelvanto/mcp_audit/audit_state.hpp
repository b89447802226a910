#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvanto/mcp_audit/audit_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvanto::mcp {

inline constexpr std::string_view kAuditExportName = "agent-access-audit.jsonl";
inline constexpr std::string_view kAuditStateName = "agent-access-state.sqlite";

std::filesystem::path audit_folder(const std::filesystem::path& vault_root);
std::filesystem::path audit_export_path(const std::filesystem::path& vault_root);
std::filesystem::path audit_state_path(const std::filesystem::path& vault_root);

// One prepared statement, reset after every use.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_int64(int index, std::int64_t value);
  Statement& bind_null(int index);

  // true for a row, false when done.
  std::expected<bool, AuditError> step();
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  std::string column_bytes(int index) const;
  int column_type(int index) const;
  void reset();

 private:
  sqlite3_stmt* stmt_;
};

// The audit state database connection with its cache of prepared statements.
class StateDb {
 public:
  StateDb() = default;
  StateDb(StateDb&&) noexcept;
  StateDb& operator=(StateDb&&) noexcept;
  ~StateDb();

  static std::expected<StateDb, AuditError> open(const std::filesystem::path& path);

  bool is_open() const { return db_ != nullptr; }
  std::expected<void, AuditError> exec(const char* sql);
  // A cached statement, ready to bind; it is reset before it is handed out.
  std::expected<Statement, AuditError> prepare(const char* sql);
  bool in_transaction() const;
  // ROLLBACK when a transaction is open; its failure is ignored.
  void rollback_quietly();
  void close();

 private:
  AuditError error_from(int code) const;

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

AuditError state_error(int code, std::string_view message);

struct ContinuityRow {
  std::uint32_t schema_version = 0;
  std::uint64_t committed_len = 0;
  std::optional<std::string> recovery_kind;
};

// Retry schedule for SQLITE_BUSY and SQLITE_LOCKED: 40 attempts, min(n, 25) ms after the n-th failure.
inline constexpr int kAuditRetryAttempts = 40;

template <typename Fn>
auto with_audit_retries(Fn&& attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto result = attempt();
    if (result || !result.error().retryable || n == kAuditRetryAttempts) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(n, 25)));
  }
}

// Creates the folder and the schema; the schema batch is retried while busy.
std::expected<StateDb, AuditError> open_audit_state(const std::filesystem::path& vault_root);

std::expected<std::optional<ContinuityRow>, AuditError> read_continuity_row(StateDb& db);
// The committed length, refusing a missing row, another schema version or a repair under way.
std::expected<std::uint64_t, AuditError> read_continuity(StateDb& db);
std::expected<std::string, AuditError> read_segments(StateDb& db);
std::expected<void, AuditError> verify_continuity(StateDb& db, const std::filesystem::path& export_path);

std::expected<void, AuditError> insert_event(StateDb& db, std::string_view record,
                                             const std::optional<std::string>& proposal_commit);
std::expected<void, AuditError> insert_segment(StateDb& db, std::string_view bytes);

}  // namespace kelvanto::mcp
