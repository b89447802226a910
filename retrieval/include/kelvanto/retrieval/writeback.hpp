#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/retrieval/error.hpp"
#include "kelvanto/vault/contacts.hpp"
#include "kelvanto/vault/note_locks.hpp"
#include "kelvanto/vault/vault.hpp"

// Applying and taking back the contact changes the user accepted from the assistant, each with
// a line in the audit trail.
namespace kelvanto::retrieval {

inline constexpr std::array<std::string_view, 4> WRITABLE_CONTACT_FIELDS = {"email", "company", "role",
                                                                            "phone"};
inline constexpr std::string_view kWritebackAuditFileName = "chat-writeback-audit.jsonl";
inline constexpr std::size_t kMaxContactValueChars = 200;

struct ContactUpdate {
  std::string slug;
  std::string field;
  std::string new_value;
};

struct ContactUndo {
  std::string slug;
  std::string field;
  std::optional<std::string> previous_value;  // none: remove the field
};

struct AppliedContactUpdate {
  std::string slug;
  std::string field;
  std::optional<std::string> previous_value;
  std::string new_value;
};

struct WritebackAuditRecord {
  base::UtcInstant ts;
  std::string action;  // "apply" or "undo"
  std::string source = "chat";
  std::string slug;
  std::string field;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

// Lower-case ASCII letters, digits and "-" only (the empty slug passes).
std::expected<void, RetrievalError> check_contact_slug(std::string_view slug);

// The field compared exactly against the whitelist, then the value rules; the trimmed value.
std::expected<std::string, RetrievalError> validate_contact_field(std::string_view field,
                                                                  std::string_view value);

// Sets (or, with none, removes) one writable field; returns what it held before.
std::optional<std::string> set_contact_field(vault::ContactFrontmatter& header, std::string_view field,
                                             std::optional<std::string> value);
// The field's present value.
std::optional<std::string> contact_field(const vault::ContactFrontmatter& header, std::string_view field);

// One compact JSON object and a line feed, in one write on an append-only descriptor of a 0600 file.
std::expected<void, RetrievalError> append_writeback_audit(const std::filesystem::path& app_data_dir,
                                                           const WritebackAuditRecord& record);
std::string writeback_audit_line(const WritebackAuditRecord& record);

// Both hold the slug's lock of `contact_locks` across the read, the change and the rewrite.
std::expected<AppliedContactUpdate, RetrievalError> commit_contact_update(
    vault::Vault& vault, vault::NoteLockMap& contact_locks, const std::filesystem::path& app_data_dir,
    const ContactUpdate& update, base::UtcInstant now);
std::expected<vault::Contact, RetrievalError> revert_contact_update(vault::Vault& vault,
                                                                    vault::NoteLockMap& contact_locks,
                                                                    const std::filesystem::path& app_data_dir,
                                                                    const ContactUndo& undo,
                                                                    base::UtcInstant now);

}  // namespace kelvanto::retrieval
