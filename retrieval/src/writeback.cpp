/*
 * Applies a confirmed contact change to the vault, takes one back, and logs both in an append-only
 * audit file. Each path checks its input first, then takes the contact's lock and, while holding
 * it, reads the contact, sets one field, writes the file and appends the audit line. Holding the
 * lock throughout keeps changes to one contact from overwriting each other, as long as all writers
 * share the same lock map. Failures come back as errors that tell audit trouble from vault
 * trouble.
 */
#include "kelvanto/retrieval/writeback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/vault/contacts_vault.hpp"

namespace kelvanto::retrieval {
namespace {

using Json = nlohmann::ordered_json;

std::unexpected<RetrievalError> audit_failed(int err) {
  return std::unexpected(
      RetrievalError{RetrievalError::Kind::audit, base::IoError::from_errno(err).message()});
}

std::unexpected<RetrievalError> vault_failed(const vault::VaultError& error) {
  return std::unexpected(RetrievalError{RetrievalError::Kind::vault, error.message()});
}

// An absent value is logged as null, which keeps it apart from an empty string.
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The folder and its missing parents; a folder made here is the user's alone.
std::expected<void, RetrievalError> ensure_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // A folder that already exists keeps its permissions.
  if (std::filesystem::is_directory(folder, error)) return {};
  std::filesystem::create_directories(folder, error);
  if (error) return audit_failed(error.value());
  // Set explicitly because creation leaves the mode to the process's umask. Only the last folder
  // is changed, not the parents made on the way.
  if (::chmod(folder.c_str(), 0700) != 0) return audit_failed(errno);
  return {};
}

}  // namespace

// One JSON object per line. The ordered JSON type keeps the keys as inserted here, so moving a
// statement changes the file's layout. Line feeds inside values are escaped, so the one at the end
// is the only one.
std::string writeback_audit_line(const WritebackAuditRecord& record) {
  Json line = Json::object();
  line["ts"] = base::format_rfc3339(record.ts, base::UtcSuffix::plus_zero);
  line["action"] = record.action;
  line["source"] = record.source;
  line["slug"] = record.slug;
  line["field"] = record.field;
  line["old_value"] = optional_text(record.old_value);
  line["new_value"] = optional_text(record.new_value);
  // Invalid UTF-8 is replaced instead of throwing, so an odd value cannot stop the entry from
  // being written.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

std::expected<void, RetrievalError> append_writeback_audit(const std::filesystem::path& app_data_dir,
                                                           const WritebackAuditRecord& record) {
  if (auto made = ensure_folder(app_data_dir); !made) return made;
  const std::string line = writeback_audit_line(record);
  const auto path = app_data_dir / kWritebackAuditFileName;
  // O_APPEND puts each write at the current end of the file, O_NOFOLLOW refuses a symbolic link as
  // the file itself, and the mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return audit_failed(errno);
  // One write per line: appends of other writers never land inside it.
  ssize_t written = 0;
  // Repeats only when a signal interrupted the call before anything was written, so no part of a
  // line is doubled.
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // Saved at once, because `close` may overwrite errno.
  const int write_errno = errno;
  // A close error counts only after a successful write; otherwise the write's own error is the one
  // reported.
  if (::close(fd) != 0 && written >= 0) return audit_failed(errno);
  if (written < 0) return audit_failed(write_errno);
  // A short write sets no errno, so it is reported as a full disk.
  if (static_cast<std::size_t>(written) != line.size()) return audit_failed(ENOSPC);
  return {};
}

// Checks slug and value again instead of relying on what was staged earlier. The result carries
// the replaced value, which is what an undo needs as its previous value.
std::expected<AppliedContactUpdate, RetrievalError> commit_contact_update(
    vault::Vault& vault, vault::NoteLockMap& contact_locks, const std::filesystem::path& app_data_dir,
    const ContactUpdate& update, base::UtcInstant now) {
  if (auto checked = check_contact_slug(update.slug); !checked) return std::unexpected(checked.error());
  auto value = validate_contact_field(update.field, update.new_value);
  if (!value) return std::unexpected(value.error());

  // The handle is declared before the guard and so outlives it: the mutex is unlocked before the
  // handle goes away.
  const auto lock = contact_locks.get(update.slug);
  std::lock_guard hold(*lock);
  auto contact = vault::read_contact(vault, update.slug);
  if (!contact) return vault_failed(contact.error());
  if (!*contact) return std::unexpected(RetrievalError::contact_missing(update.slug));
  auto& header = (*contact)->frontmatter;
  // Changes the header in memory and yields the old value; the file is untouched until the write
  // below.
  auto previous = set_contact_field(header, update.field, *value);
  header.updated_at = now;
  if (auto written = vault::write_contact_file(vault.root(), update.slug, header, (*contact)->body);
      !written) {
    return vault_failed(written.error());
  }
  // Logged only after the file was written, so a failed write leaves no entry. `previous` is
  // copied because the result still needs it.
  const WritebackAuditRecord record{now, "apply", "chat", update.slug, update.field, previous, *value};
  if (auto logged = append_writeback_audit(app_data_dir, record); !logged)
    return std::unexpected(logged.error());
  return AppliedContactUpdate{update.slug, update.field, std::move(previous), std::move(*value)};
}

// Puts the earlier value back without comparing the current one with the change being undone, so a
// later edit of the same field is replaced too. Returns the contact as read back from the vault.
std::expected<vault::Contact, RetrievalError> revert_contact_update(vault::Vault& vault,
                                                                    vault::NoteLockMap& contact_locks,
                                                                    const std::filesystem::path& app_data_dir,
                                                                    const ContactUndo& undo,
                                                                    base::UtcInstant now) {
  if (auto checked = check_contact_slug(undo.slug); !checked) return std::unexpected(checked.error());
  // Needed on its own: with no previous value the validation below is skipped, and nothing else
  // would check the field name.
  if (std::ranges::find(WRITABLE_CONTACT_FIELDS, undo.field) == WRITABLE_CONTACT_FIELDS.end()) {
    return std::unexpected(RetrievalError{RetrievalError::Kind::field_not_writable,
                                          "field \"" + undo.field + "\" is not writable"});
  }
  // Stays empty when the field had no value before, so the undo restores that absence.
  std::optional<std::string> restored;
  if (undo.previous_value) {
    auto value = validate_contact_field(undo.field, *undo.previous_value);
    if (!value) return std::unexpected(value.error());
    restored = std::move(*value);
  }

  const auto lock = contact_locks.get(undo.slug);
  std::lock_guard hold(*lock);
  auto contact = vault::read_contact(vault, undo.slug);
  if (!contact) return vault_failed(contact.error());
  if (!*contact) return std::unexpected(RetrievalError::contact_missing(undo.slug));
  auto& header = (*contact)->frontmatter;
  auto replaced = set_contact_field(header, undo.field, restored);
  header.updated_at = now;
  if (auto written = vault::write_contact_file(vault.root(), undo.slug, header, (*contact)->body); !written) {
    return vault_failed(written.error());
  }
  // For a role changed from "Lead" to "CTO" and then undone, this entry has "CTO" as old and
  // "Lead" as new value. The old one comes from the file, not from the undo request.
  const WritebackAuditRecord record{now,     "undo", "chat", undo.slug, undo.field, std::move(replaced),
                                    restored};
  if (auto logged = append_writeback_audit(app_data_dir, record); !logged)
    return std::unexpected(logged.error());
  // Read again while the lock is still held, so the caller gets what the file holds now and not
  // the header edited in memory.
  auto reread = vault::read_contact(vault, undo.slug);
  if (!reread) return vault_failed(reread.error());
  if (!*reread)
    return std::unexpected(RetrievalError{RetrievalError::Kind::contact_gone, "contact missing after undo"});
  return std::move(**reread);
}

}  // namespace kelvanto::retrieval
