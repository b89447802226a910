/*
 * Gathers the newest activity records into one list, trying the sources in a fixed order. The
 * state database comes first, and the export is read only when the database opens but has no
 * continuity row. The legacy file then fills whatever room is left up to the limit. Each source
 * appends its records newest first, and they all pass through parse_activity_record. A source that
 * fails adds nothing more, and the records gathered before it stay.
 */
#include "kelvanto/mcp_audit/activity_reader.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"
#include "kelvanto/mcp_audit/audit_state.hpp"
#include "kelvanto/mcp_audit/json_text.hpp"

namespace kelvanto::mcp {
namespace {

namespace fs = std::filesystem;
using Entries = std::vector<ActivityLogEntry>;

// Step 3 of the read: the newest rows that are short enough, skipping the ones that do not parse.
void collect_state_records(StateDb& db, Entries& out) {
  // The cast makes length count bytes, not characters. The two numbers repeat
  // kActivityRecordSizeLimit and kActivityReadLimit and must change with them. LIMIT counts rows
  // before parsing, so 200 rows with 5 unparsable ones give 195 entries.
  auto stmt = db.prepare(
      "SELECT record FROM audit_events WHERE length(CAST(record AS BLOB)) <= 16384 ORDER BY sequence DESC "
      "LIMIT 200");
  if (!stmt) return;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    if (stmt->column_type(0) != SQLITE_BLOB) continue;
    if (auto entry = parse_activity_record(stmt->column_bytes(0))) out.push_back(std::move(*entry));
  }
  stmt->reset();
}

// Adds what the state holds; false when the export tail must be read instead.
bool collect_from_state(const fs::path& vault_root, Entries& out) {
  auto db = open_audit_state(vault_root);
  // A database that cannot be opened or queried also answers true: only a successful read that
  // finds no row sends the caller to the export.
  if (!db) return true;
  auto continuity = read_continuity_row(*db);
  if (!continuity) return true;
  if (*continuity) {
    collect_state_records(*db, out);
    return true;
  }
  return false;
}

void collect_from_export(const fs::path& vault_root, Entries& out) {
  UniqueFd fd(::open(audit_export_path(vault_root).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  for (ActivityLogEntry& entry : read_export_tail(fd.get(), kActivityReadLimit - out.size()))
    out.push_back(std::move(entry));
}

void collect_from_legacy(const fs::path& vault_root, Entries& out) {
  auto bytes = base::read_whole_file(audit_folder(vault_root) / kLegacyActivityName);
  if (!bytes) return;
  auto log = parse_json_text(*bytes);
  if (!log || !log->is_object()) return;
  if (const auto version = log->find("schema_version");
      version != log->end() && !version->is_number_unsigned())
    return;
  const auto events = log->find("events");
  if (events == log->end()) return;
  if (!events->is_array()) return;
  // Collected apart from the output, so a bad event late in the array leaves the output untouched.
  Entries records;
  for (const Json& event : *events) {
    // Turned back into text so that these events meet the same checks as records from the other
    // sources.
    auto entry = parse_activity_record(compact_json(event));
    if (!entry) return;  // one bad record rejects the whole file
    entry->schema_version = 1;
    records.push_back(std::move(*entry));
  }
  // The array is walked from its end, which puts its last event first.
  for (auto it = records.rbegin(); it != records.rend() && out.size() < kActivityReadLimit; ++it)
    out.push_back(std::move(*it));
}

// A line assembled from pieces met back to front; handed on unless it is empty or too long.
class BackwardLines {
 public:
  // Called once the start of a line is known: the piece is its front, and line_ holds the parts
  // after it. A line of exactly 16384 bytes still passes. The state is cleared either way, ready
  // for the line before.
  template <typename Take>
  void finish(std::string_view piece, Take&& take) {
    const bool skip = overlong_ || piece.size() + line_.size() > kActivityRecordSizeLimit;
    if (!skip) {
      line_.insert(0, piece);
      if (!line_.empty()) take(std::string_view(line_));
    }
    line_.clear();
    overlong_ = false;
  }
  void prepend(std::string_view piece) {
    if (overlong_) return;
    if (piece.size() + line_.size() > kActivityRecordSizeLimit) {
      // The flag outlives the dropped text, so the rest of this line is ignored without using
      // memory until finish resets it.
      overlong_ = true;
      line_.clear();
      return;
    }
    line_.insert(0, piece);
  }

 private:
  std::string line_;
  bool overlong_ = false;
};

}  // namespace

std::optional<ActivityLogEntry> parse_activity_record(std::string_view text) {
  auto entry = parse_activity_line(text);
  // The time is only checked; the entry keeps its original text.
  if (!entry || !base::parse_rfc3339(entry->at)) return std::nullopt;
  return std::move(*entry);
}

std::vector<ActivityLogEntry> read_export_tail(int fd, std::size_t limit, std::size_t chunk_size) {
  Entries found;
  if (limit == 0) return found;
  if (!lock_file(fd, LockMode::shared)) return {};
  struct stat st {};
  bool failed = ::fstat(fd, &st) != 0;
  // The size is taken under the lock, so a writer that honours the lock cannot move the end during
  // the read.
  off_t pos = failed ? 0 : st.st_size;
  std::string chunk(chunk_size, '\0');
  BackwardLines lines;
  const auto take = [&](std::string_view line) {
    if (auto entry = parse_activity_record(line)) found.push_back(std::move(*entry));
  };
  while (!failed && pos > 0 && found.size() < limit) {
    // The piece at the file's start may be shorter: 40000 bytes in chunks of 16384 are read as
    // 16384, 16384 and 7232.
    const auto size = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(chunk_size)));
    pos -= static_cast<off_t>(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, chunk.data() + got, size - got, pos + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // an error, or a file that became shorter
      got += static_cast<std::size_t>(n);
    }
    if (got < size) {
      failed = true;
      break;
    }
    std::string_view rest(chunk.data(), size);
    // For "a\nb\nc" this finishes "c", then "b", and leaves "a" to be prepended, since its line
    // may begin in the chunk before. A final line feed gives an empty piece, which finish skips.
    for (auto newline = rest.rfind('\n'); newline != std::string_view::npos && found.size() < limit;
         newline = rest.rfind('\n')) {
      lines.finish(rest.substr(newline + 1), take);
      rest = rest.substr(0, newline);
    }
    if (found.size() >= limit) break;
    lines.prepend(rest);
  }
  // The file's first line has no newline before it.
  if (!failed && pos == 0 && found.size() < limit) lines.finish({}, take);
  int unlocked = 0;
  while ((unlocked = ::flock(fd, LOCK_UN)) != 0 && errno == EINTR) {
  }
  // A failed read or unlock discards the records already found, so the result never comes from a
  // partly read file.
  if (failed || unlocked != 0) return {};
  return found;
}

std::vector<ActivityLogEntry> read_agent_activity(const fs::path& vault_root) {
  Entries entries;
  if (!collect_from_state(vault_root, entries)) collect_from_export(vault_root, entries);
  if (entries.size() < kActivityReadLimit) collect_from_legacy(vault_root, entries);
  return entries;
}

}  // namespace kelvanto::mcp
