/*
 * Turns an audit failure into readable text. Each kind maps to a fixed phrase, and the message is
 * that phrase alone except for two kinds: an unavailable state puts its detail behind the phrase,
 * and an I/O failure is its detail with nothing added.
 */
#include "kelvanto/mcp_audit/audit_error.hpp"

namespace kelvanto::mcp {

std::string_view audit_errc_text(AuditErrc kind) {
  switch (kind) {
    case AuditErrc::uninitialized:
      return "audit continuity is uninitialized";
    case AuditErrc::unsupported_schema:
      return "unsupported audit continuity schema";
    case AuditErrc::recovery_incomplete:
      return "audit recovery is incomplete";
    case AuditErrc::path_replaced:
      return "audit path was replaced";
    case AuditErrc::state_path_replaced:
      return "audit state path was replaced";
    case AuditErrc::continuity_check_failed:
      return "audit continuity check failed";
    case AuditErrc::record_too_large:
      return "audit record exceeds the bounded record size";
    case AuditErrc::intact:
      return "audit continuity is intact";
    case AuditErrc::recovery_state_invalid:
      return "audit recovery state is invalid";
    case AuditErrc::export_has_no_parent:
      return "audit export has no parent";
    case AuditErrc::state_unavailable:
      // The text ends in a colon and a space because message() joins the detail straight on:
      // "database is locked" becomes "audit state unavailable: database is locked".
      return "audit state unavailable: ";
    case AuditErrc::io:
      return "";
  }
  return "";
}

std::string AuditError::message() const {
  if (kind == AuditErrc::state_unavailable) return std::string(audit_errc_text(kind)) + detail;
  if (kind == AuditErrc::io) return detail;
  return std::string(audit_errc_text(kind));
}

}  // namespace kelvanto::mcp
