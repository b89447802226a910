#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/mcp_audit/activity_entry.hpp"
#include "kelvanto/mcp_audit/audit_error.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"

namespace kelvanto::mcp {

// The server's handle on its activity audit: open, or unavailable for the rest of the process.
// Every failed check or append closes it for good (the audit is fail-closed).
class AuditStore {
 public:
  AuditStore() = default;  // unavailable
  AuditStore(AuditStore&&) noexcept = default;
  AuditStore& operator=(AuditStore&&) noexcept = default;

  // Adopts an export that predates the state database, or verifies the export against it.
  static std::expected<AuditStore, AuditError> open(const std::filesystem::path& vault_root,
                                                    base::Clock& clock = base::system_clock());

  bool available() const { return state_.is_open(); }

  // Before every audited request: identity, flush and committed length under the shared lock.
  std::expected<void, AuditError> preflight();
  // One record, appended to the export and committed to the state database.
  std::expected<void, AuditError> append(const ActivityEvent& event);

  void close();

 private:
  std::expected<void, AuditError> check_identity();
  std::expected<std::uint64_t, AuditError> check_committed_length();
  std::expected<void, AuditError> append_locked(std::string_view record,
                                                const std::optional<std::string>& commit);

  base::Clock* clock_ = nullptr;
  std::filesystem::path export_path_;
  std::filesystem::path state_path_;
  FileIdentity export_identity_;
  FileIdentity state_identity_;
  UniqueFd export_;
  StateDb state_;
};

// Replaces the export's content atomically: a ".<name>.<ULID>.tmp" sibling, flushed, renamed over
// the export, then the folder flushed.
std::expected<void, AuditError> rewrite_export(const std::filesystem::path& export_path,
                                               std::string_view bytes);

}  // namespace kelvanto::mcp
