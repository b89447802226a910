#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/mcp_audit/activity_entry.hpp"
#include "kelvanto/mcp_audit/audit_error.hpp"

namespace kelvanto::mcp {

// How the export (nullopt when it does not exist) differs from the committed bytes; nullopt when
// they are equal.
std::optional<Discontinuity> classify_discontinuity(const std::optional<std::string>& export_bytes,
                                                    std::string_view committed);

// Repairs the audit of a vault in two committed phases and answers the kind that was repaired.
// A repair interrupted after its first phase is finished with the same record.
std::expected<Discontinuity, AuditError> recover_audit(const std::filesystem::path& vault_root,
                                                       base::UtcInstant started_at);

}  // namespace kelvanto::mcp
