#pragma once

#include "kelvanto/mcp_audit/audit_state.hpp"

namespace kelvanto::mcp {

// "BEGIN IMMEDIATE" … "COMMIT", rolled back when left without a commit.
class AuditTransaction {
 public:
  explicit AuditTransaction(StateDb& db) : db_(db) {}
  AuditTransaction(const AuditTransaction&) = delete;
  AuditTransaction& operator=(const AuditTransaction&) = delete;
  ~AuditTransaction() { db_.rollback_quietly(); }

  std::expected<void, AuditError> begin() {
    db_.rollback_quietly();
    return db_.exec("BEGIN IMMEDIATE");
  }
  std::expected<void, AuditError> commit() { return db_.exec("COMMIT"); }

 private:
  StateDb& db_;
};

}  // namespace kelvanto::mcp
