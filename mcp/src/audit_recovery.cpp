/*
 * Repairs an export that no longer matches the segments committed in the state database. The
 * repair is first planned and committed as a kind plus a ready-made log record, then the export is
 * rewritten from the committed bytes and that record, and last the database takes in the new
 * segment and drops the plan. A run that stops after planning is picked up from the stored plan by
 * the next call, so the same record is used again instead of a second one.
 */
#include "kelvanto/mcp/audit_recovery.hpp"

#include <sqlite3.h>

#include "audit_transaction.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"
#include "kelvanto/mcp/audit_store.hpp"

namespace kelvanto::mcp {
namespace {

// Mirrors the recovery_kind and recovery_record columns. The record is the serialized entry
// without a newline, so a resumed run writes the same bytes, with the time of the run that began
// the repair.
struct PendingRepair {
  Discontinuity kind;
  std::string record;
};

// Gives nothing both for an absent row and for a null column. The statement is reset before
// returning so that its read does not stay open.
std::expected<std::optional<std::string>, AuditError> read_recovery_record(StateDb& db) {
  auto stmt = db.prepare("SELECT recovery_record FROM audit_continuity WHERE singleton = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  std::optional<std::string> record;
  if (*row && !stmt->column_is_null(0)) record = stmt->column_bytes(0);
  stmt->reset();
  return record;
}

std::expected<void, AuditError> run_statement(StateDb& db, const char* sql, auto&& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  bind(*stmt);
  auto done = stmt->step();
  // Reset before the outcome is looked at, so a failed step is closed too.
  stmt->reset();
  if (!done) return std::unexpected(done.error());
  return {};
}

// Commits the plan before the export is touched; without that, a stop during the rewrite would
// lose what kind of damage was found.
std::expected<PendingRepair, AuditError> begin_repair(StateDb& db, const std::filesystem::path& export_path,
                                                      std::string_view committed,
                                                      base::UtcInstant started_at) {
  auto current = read_file_if_exists(export_path);
  if (!current) return std::unexpected(current.error());
  auto kind = classify_discontinuity(*current, committed);
  // An export equal to the committed bytes has nothing to repair, and that is reported as an
  // error, not as success.
  if (!kind) return std::unexpected(AuditError::of(AuditErrc::intact));

  PendingRepair repair{
      *kind, serialize_activity(ActivityLogEntry{kActivitySchemaVersion, format_activity_time(started_at),
                                                 RecoveryEvent{*kind}})};
  AuditTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return std::unexpected(begun.error());
  auto stored = run_statement(
      db, "UPDATE audit_continuity SET recovery_kind = ?1, recovery_record = ?2 WHERE singleton = 1",
      [&](Statement& stmt) {
        stmt.bind_text(1, discontinuity_name(repair.kind)).bind_blob(2, repair.record);
      });
  if (!stored) return std::unexpected(stored.error());
  if (auto committed_tx = tx.commit(); !committed_tx) return std::unexpected(committed_tx.error());
  return repair;
}

// The export is rewritten before the database changes. If the run stops in between, the committed
// segments and the stored plan are unchanged, so the next run builds the same export again.
std::expected<void, AuditError> finish_repair(StateDb& db, const std::filesystem::path& export_path,
                                              const std::string& committed, const PendingRepair& repair) {
  std::string segment;
  // Keeps the record on a line of its own: after "a" the segment is "\nR\n", after "a\n" or an
  // empty history it is "R\n".
  if (!committed.empty() && committed.back() != '\n') segment += '\n';
  segment += repair.record;
  segment += '\n';
  if (auto rewritten = rewrite_export(export_path, committed + segment); !rewritten) return rewritten;

  AuditTransaction tx(db);
  if (auto begun = tx.begin(); !begun) return begun;
  if (auto stored = insert_event(db, repair.record, std::nullopt); !stored) return stored;
  if (auto stored = insert_segment(db, segment); !stored) return stored;
  auto cleared =
      run_statement(db,
                    "UPDATE audit_continuity SET committed_len = ?1, recovery_kind = NULL, "
                    "recovery_record = NULL WHERE singleton = 1",
                    [&](Statement& stmt) {
                      // The new length counts the added newlines: 100 committed bytes and a
                      // 41-byte segment give 141.
                      stmt.bind_int64(1, static_cast<std::int64_t>(committed.size() + segment.size()));
                    });
  if (!cleared) return cleared;
  return tx.commit();
}

}  // namespace

// With "ab" committed, no file is missing, "a" is shortened, "abc" is uncommitted_tail and "ax" is
// replaced. Equal bytes give nothing.
std::optional<Discontinuity> classify_discontinuity(const std::optional<std::string>& export_bytes,
                                                    std::string_view committed) {
  if (!export_bytes) return Discontinuity::missing;
  std::string_view current = *export_bytes;
  if (current == committed) return std::nullopt;
  if (current.size() < committed.size() && committed.starts_with(current)) return Discontinuity::shortened;
  if (current.size() > committed.size() && current.starts_with(committed))
    return Discontinuity::uncommitted_tail;
  return Discontinuity::replaced;
}

std::expected<Discontinuity, AuditError> recover_audit(const std::filesystem::path& vault_root,
                                                       base::UtcInstant started_at) {
  auto db = open_audit_state(vault_root);
  if (!db) return std::unexpected(db.error());
  auto row = read_continuity_row(*db);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(AuditError::of(AuditErrc::uninitialized));
  if ((*row)->schema_version != 1) return std::unexpected(AuditError::of(AuditErrc::unsupported_schema));

  auto committed = read_segments(*db);
  if (!committed) return std::unexpected(committed.error());
  auto stored_record = read_recovery_record(*db);
  if (!stored_record) return std::unexpected(stored_record.error());
  const auto& stored_kind = (*row)->recovery_kind;
  std::filesystem::path export_path = audit_export_path(vault_root);

  PendingRepair repair;
  if (!stored_kind && !*stored_record) {
    auto begun = begin_repair(*db, export_path, *committed, started_at);
    if (!begun) return std::unexpected(begun.error());
    repair = std::move(*begun);
  } else if (stored_kind && *stored_record) {
    // A resumed repair keeps the stored kind and does not look at the export again, which the
    // earlier run may already have rewritten.
    auto kind = parse_discontinuity(*stored_kind);
    if (!kind) return std::unexpected(AuditError::of(AuditErrc::recovery_state_invalid));
    repair = PendingRepair{*kind, **stored_record};
  } else {
    // Kind and record are set and cleared together, so one without the other is refused instead of
    // guessed at.
    return std::unexpected(AuditError::of(AuditErrc::recovery_state_invalid));
  }

  if (auto finished = finish_repair(*db, export_path, *committed, repair); !finished) {
    return std::unexpected(finished.error());
  }
  if (auto verified = verify_continuity(*db, export_path); !verified)
    return std::unexpected(verified.error());
  return repair.kind;
}

}  // namespace kelvanto::mcp
