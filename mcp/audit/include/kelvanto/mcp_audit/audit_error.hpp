#pragma once

#include <string>
#include <string_view>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::mcp {

// Why the activity audit refused or failed. Every kind but `io` and `state_unavailable` has a
// fixed text; those two carry the operating system's or SQLite's own message.
enum class AuditErrc {
  uninitialized,            // "audit continuity is uninitialized"
  unsupported_schema,       // "unsupported audit continuity schema"
  recovery_incomplete,      // "audit recovery is incomplete"
  path_replaced,            // "audit path was replaced"
  state_path_replaced,      // "audit state path was replaced"
  continuity_check_failed,  // "audit continuity check failed"
  record_too_large,         // "audit record exceeds the bounded record size"
  intact,                   // "audit continuity is intact"
  recovery_state_invalid,   // "audit recovery state is invalid"
  export_has_no_parent,     // "audit export has no parent"
  state_unavailable,        // "audit state unavailable: {sqlite message}"
  io,                       // the operating system's message
};

std::string_view audit_errc_text(AuditErrc kind);

struct AuditError {
  AuditErrc kind;
  std::string detail;      // SQLite's message or the I/O error's text
  bool retryable = false;  // SQLITE_BUSY or SQLITE_LOCKED

  static AuditError of(AuditErrc kind) { return AuditError{kind, {}, false}; }
  static AuditError from_io(const base::IoError& error) {
    return AuditError{AuditErrc::io, error.message(), false};
  }
  static AuditError from_errno(int err) { return from_io(base::IoError::from_errno(err)); }

  std::string message() const;
};

}  // namespace kelvanto::mcp
