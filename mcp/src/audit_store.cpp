/*
 * Keeps an activity log in two places that must agree: an export file opened for appending, and a
 * state database holding the same bytes as segments with their total length. Opening the store
 * verifies the export, or adopts it on first use, and remembers the identity of both files.
 * Preflight and append then compare identities and length again, under a file lock taken before
 * the database transaction. An append reaches the file before the database commits. When either
 * fails past its first availability check, the store is closed.
 */
#include "kelvanto/mcp/audit_store.hpp"

#include <fcntl.h>

#include "audit_transaction.hpp"

namespace kelvanto::mcp {
namespace {

std::optional<std::string> proposal_commit_of(const ActivityEvent& event) {
  if (const auto* call = std::get_if<ToolCallEvent>(&event)) return call->proposal_commit;
  return std::nullopt;
}

// First use of a vault's audit: the export as it stands becomes the first committed segment.
std::expected<void, AuditError> adopt_export(StateDb& db, int export_fd,
                                             const std::filesystem::path& export_path) {
  auto bytes = read_all(export_fd);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty export adds no segment but still gets its continuity row, with length 0.
  if (!bytes->empty()) {
    if (auto stored = insert_segment(db, *bytes); !stored) return stored;
    std::string_view rest = *bytes;
    for (;;) {
      auto end = rest.find('\n');
      std::string_view piece = rest.substr(0, end);
      // A line that does not parse adds no event, yet its bytes are in the segment stored above,
      // so the committed length still equals the file's size.
      if (auto entry = parse_activity_line(piece)) {
        if (auto stored = insert_event(db, serialize_activity(*entry), std::nullopt); !stored) return stored;
      }
      // The piece after the last newline is handled too: "a\nb\n" is split into "a", "b" and an
      // empty piece.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  auto insert = db.prepare(
      "INSERT INTO audit_continuity(singleton, schema_version, committed_len, recovery_kind, "
      "recovery_record) "
      "VALUES (1, 1, ?1, NULL, NULL)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind_int64(1, static_cast<std::int64_t>(bytes->size()));
  auto done = insert->step();
  insert->reset();
  if (!done) return std::unexpected(done.error());
  // Runs inside the caller's transaction, so a failed check here also undoes the inserts above.
  return verify_continuity(db, export_path);
}

}  // namespace

std::expected<AuditStore, AuditError> AuditStore::open(const std::filesystem::path& vault_root,
                                                       base::Clock& clock) {
  AuditStore store;
  store.clock_ = &clock;
  store.export_path_ = audit_export_path(vault_root);
  store.state_path_ = audit_state_path(vault_root);
  if (auto made = create_folders(audit_folder(vault_root)); !made) return std::unexpected(made.error());

  auto db = open_audit_state(vault_root);
  if (!db) return std::unexpected(db.error());
  auto row = read_continuity_row(*db);
  if (!row) return std::unexpected(row.error());

  // A state database that remembers an export which is gone must not get a fresh empty one.
  int flags = O_RDWR | O_APPEND | O_CLOEXEC | (row->has_value() ? 0 : O_CREAT);
  UniqueFd fd(::open(store.export_path_.c_str(), flags, 0666));
  if (!fd.valid()) return std::unexpected(AuditError::from_errno(errno));

  // The file lock comes before the transaction here, in preflight and in append. Keep that order,
  // or two processes could each hold one and wait for the other.
  if (auto locked = lock_file(fd.get(), LockMode::exclusive); !locked) return std::unexpected(locked.error());
  auto checked = with_audit_retries([&]() -> std::expected<void, AuditError> {
    AuditTransaction tx(*db);
    if (auto begun = tx.begin(); !begun) return begun;
    // Read again inside the transaction, since another process may have adopted the export after
    // the first read. Adopting it twice would store its bytes twice.
    auto current = read_continuity_row(*db);
    if (!current) return std::unexpected(current.error());
    auto result = current->has_value() ? verify_continuity(*db, store.export_path_)
                                       : adopt_export(*db, fd.get(), store.export_path_);
    if (!result) return result;
    return tx.commit();
  });
  unlock_file(fd.get());
  if (!checked) return std::unexpected(checked.error());

  // Taken from the descriptor, so it names the file that was locked and checked, even if the path
  // has come to mean another one.
  auto export_identity = identity_of(fd.get());
  if (!export_identity) return std::unexpected(export_identity.error());
  auto state_identity = identity_of_path(store.state_path_);
  if (!state_identity) return std::unexpected(state_identity.error());
  store.export_identity_ = *export_identity;
  store.state_identity_ = *state_identity;
  store.export_ = std::move(fd);
  store.state_ = std::move(*db);
  return store;
}

void AuditStore::close() {
  state_.close();
  export_.reset();
}

// Compares what the paths name now with what open() saw. After a rename or replacement the open
// descriptor would still accept writes, but they would go to a file no longer found at the path.
std::expected<void, AuditError> AuditStore::check_identity() {
  auto export_now = identity_of_path(export_path_);
  if (!export_now) return std::unexpected(export_now.error());
  if (*export_now != export_identity_) return std::unexpected(AuditError::of(AuditErrc::path_replaced));
  auto state_now = identity_of_path(state_path_);
  if (!state_now) return std::unexpected(state_now.error());
  if (*state_now != state_identity_) return std::unexpected(AuditError::of(AuditErrc::state_path_replaced));
  return {};
}

// Requires the export's size to equal the committed length exactly, one byte more or less fails,
// and returns that length for append to build on. Callers hold a transaction, so no other writer
// can move the committed length meanwhile.
std::expected<std::uint64_t, AuditError> AuditStore::check_committed_length() {
  auto committed = read_continuity(state_);
  if (!committed) return std::unexpected(committed.error());
  auto size = mcp::file_size(export_path_);
  if (!size) return std::unexpected(size.error());
  if (*size != *committed) return std::unexpected(AuditError::of(AuditErrc::continuity_check_failed));
  return *committed;
}

// Runs the checks that append depends on, without adding a record. The shared lock lets several
// preflights hold the file together, though BEGIN IMMEDIATE still admits one at a time. Nothing is
// written to the log here, so the whole body can be retried.
std::expected<void, AuditError> AuditStore::preflight() {
  if (!available()) return std::unexpected(AuditError::of(AuditErrc::continuity_check_failed));
  if (auto locked = lock_file(export_.get(), LockMode::shared); !locked) {
    close();
    return locked;
  }
  auto checked = with_audit_retries([&]() -> std::expected<void, AuditError> {
    AuditTransaction tx(state_);
    if (auto begun = tx.begin(); !begun) return begun;
    if (auto same = check_identity(); !same) return same;
    if (auto flushed = flush_file(export_.get()); !flushed) return flushed;
    if (auto length = check_committed_length(); !length) return std::unexpected(length.error());
    return tx.commit();
  });
  unlock_file(export_.get());
  if (!checked) close();
  return checked;
}

std::expected<void, AuditError> AuditStore::append(const ActivityEvent& event) {
  if (!available()) return std::unexpected(AuditError::of(AuditErrc::continuity_check_failed));
  ActivityLogEntry entry{kActivitySchemaVersion, format_activity_time(clock_->now_utc()), event};
  std::string record = serialize_activity(entry);
  // Checked before the lock and before anything is written. The limit counts the record alone, not
  // the newlines put around it, and a record of exactly that size passes.
  if (record.size() > kMaxActivityRecordBytes) {
    close();
    return std::unexpected(AuditError::of(AuditErrc::record_too_large));
  }
  if (auto locked = lock_file(export_.get(), LockMode::exclusive); !locked) {
    close();
    return locked;
  }
  auto appended = append_locked(record, proposal_commit_of(event));
  unlock_file(export_.get());
  if (!appended) close();
  return appended;
}

std::expected<void, AuditError> AuditStore::append_locked(std::string_view record,
                                                          const std::optional<std::string>& commit) {
  AuditTransaction tx(state_);
  // Only the begin is retried. Further down, bytes go to the export, and a repeat of the whole
  // body would append the record twice.
  if (auto begun = with_audit_retries([&] { return tx.begin(); }); !begun) return begun;
  if (auto same = check_identity(); !same) return same;
  auto committed = check_committed_length();
  if (!committed) return std::unexpected(committed.error());

  bool needs_leading_newline = false;
  if (*committed != 0) {
    auto last = state_.prepare("SELECT bytes FROM audit_export_segments ORDER BY sequence DESC LIMIT 1");
    if (!last) return std::unexpected(last.error());
    auto row = last->step();
    if (!row) return std::unexpected(row.error());
    std::string bytes = *row ? last->column_bytes(0) : std::string();
    last->reset();
    // An adopted export may lack a final newline: after "a" the segment is "\nR\n", after "a\n" it
    // is "R\n". Only the newest segment matters, as it holds the end of the file.
    needs_leading_newline = bytes.empty() || bytes.back() != '\n';
  }
  std::string segment;
  // Room for the record and at most two newlines.
  segment.reserve(record.size() + 2);
  if (needs_leading_newline) segment += '\n';
  segment += record;
  segment += '\n';

  // The file comes first. If a later step fails, the export is longer than the committed length,
  // which the next length check refuses and recovery can recognise as an uncommitted tail.
  if (auto written = write_all(export_.get(), segment); !written) return written;
  if (auto flushed = flush_file(export_.get()); !flushed) return flushed;
  // The path may have been replaced during the write, and the record must not be committed if it
  // went to a file the path no longer names.
  if (auto same = check_identity(); !same) return same;
  if (auto stored = insert_event(state_, record, commit); !stored) return stored;
  if (auto stored = insert_segment(state_, segment); !stored) return stored;
  auto update = state_.prepare("UPDATE audit_continuity SET committed_len = ?1 WHERE singleton = 1");
  if (!update) return std::unexpected(update.error());
  // With 100 bytes committed, a 40-byte record and its newline make this 141.
  update->bind_int64(1, static_cast<std::int64_t>(*committed + segment.size()));
  auto done = update->step();
  update->reset();
  if (!done) return std::unexpected(done.error());
  return tx.commit();
}

}  // namespace kelvanto::mcp
