#include "fts_parallel_build.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_schema.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "kelvanto_vault::index";

// The release whose FTS5 shadow-table layout the merge below was written against and tested on.
constexpr int kTestedSqlite = 3040001;

// FTS5's `%_data` rowids: a segment's pages are (segment id << 37) + (doclist-index flag << 36) +
// (height << 31) + page number; the averages and structure records sit at 1 and 10.
constexpr int kSegmentIdShift = 37;
constexpr std::int64_t kAveragesRowid = 1;
constexpr std::int64_t kStructureRowid = 10;
constexpr std::int64_t kMaxSegmentId = 2000;
constexpr std::size_t kColumns = 3;  // title, body, transcript

// A worker's queue holds at most this many notes' text, so a slow worker holds the writer back
// instead of the scan holding the whole vault's text.
constexpr std::size_t kQueuedWrites = 128;

// SQLite's varint, as FTS5 writes its records: seven bits a byte, high bit set on all but the
// last, the ninth byte whole.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t byte = bytes[at++];
    if (i == 8) return (value << 8) | byte;
    value = (value << 7) | (byte & 0x7f);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value > 0x00ffffffffffffffULL) {
    std::uint8_t bytes[9];
    bytes[8] = static_cast<std::uint8_t>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i) {
      bytes[i] = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out.insert(out.end(), bytes, bytes + 9);
    return;
  }
  std::uint8_t groups[9];
  int count = 0;
  do {
    groups[count++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  for (int i = count - 1; i >= 0; --i) out.push_back(groups[i] | (i > 0 ? 0x80 : 0));
}

struct Segment {
  std::int64_t id = 0;
  std::uint64_t first_page = 0;
  std::uint64_t last_page = 0;
};

// The structure record: a 32-bit cookie, the level count, the segment count and the write
// counter, then per level the segments an ongoing merge takes, the level's segment count and its
// segments (id, first and last leaf page).
struct Structure {
  std::uint32_t cookie = 0;
  std::uint64_t write_counter = 0;
  std::vector<std::vector<Segment>> levels;
};

std::optional<Structure> parse_structure(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  Structure structure;
  structure.cookie = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                     (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  std::size_t at = 4;
  const auto levels = read_varint(bytes, at);
  const auto segments = read_varint(bytes, at);
  const auto counter = read_varint(bytes, at);
  if (!levels || !segments || !counter || *levels > 64 || *segments > kMaxSegmentId) return std::nullopt;
  structure.write_counter = *counter;
  std::uint64_t found = 0;
  for (std::uint64_t level = 0; level < *levels; ++level) {
    const auto merging = read_varint(bytes, at);
    const auto count = read_varint(bytes, at);
    if (!merging || !count || *merging != 0 || *count > kMaxSegmentId) return std::nullopt;
    std::vector<Segment>& out = structure.levels.emplace_back();
    for (std::uint64_t i = 0; i < *count; ++i) {
      const auto id = read_varint(bytes, at);
      const auto first = read_varint(bytes, at);
      const auto last = read_varint(bytes, at);
      if (!id || !first || !last || *id < 1 || *id > kMaxSegmentId || *first < 1 || *last < *first) {
        return std::nullopt;
      }
      out.push_back(Segment{static_cast<std::int64_t>(*id), *first, *last});
    }
    found += *count;
  }
  if (found != *segments || at != bytes.size()) return std::nullopt;
  return structure;
}

std::vector<std::uint8_t> render_structure(const Structure& structure) {
  std::vector<std::uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(structure.cookie >> shift));
  std::uint64_t segments = 0;
  for (const auto& level : structure.levels) segments += level.size();
  write_varint(out, structure.levels.size());
  write_varint(out, segments);
  write_varint(out, structure.write_counter);
  for (const auto& level : structure.levels) {
    write_varint(out, 0);
    write_varint(out, level.size());
    for (const Segment& segment : level) {
      write_varint(out, static_cast<std::uint64_t>(segment.id));
      write_varint(out, segment.first_page);
      write_varint(out, segment.last_page);
    }
  }
  return out;
}

// The averages record: the row count, then each column's token count; empty for a table never
// written.
std::optional<std::array<std::uint64_t, kColumns + 1>> parse_averages(std::span<const std::uint8_t> bytes) {
  std::array<std::uint64_t, kColumns + 1> totals{};
  if (bytes.empty()) return totals;
  std::size_t at = 0;
  for (auto& total : totals) {
    const auto value = read_varint(bytes, at);
    if (!value) return std::nullopt;
    total = *value;
  }
  if (at != bytes.size()) return std::nullopt;
  return totals;
}

std::expected<std::int64_t, VaultError> single_integer(sqlite3* db, const std::string& sql) {
  auto query = Statement::prepare(db, sql);
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(VaultError::sqlite("Query returned no rows"));
  return query->column_int64(0);
}

// The record at `rowid` of a `%_data` table; nothing when absent.
std::expected<std::optional<std::vector<std::uint8_t>>, VaultError> data_record(sqlite3* db,
                                                                                const std::string& schema,
                                                                                std::int64_t rowid) {
  auto query = Statement::prepare(db, "SELECT block FROM " + schema + ".notes_fts_data WHERE id = ?1");
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->bind_int64(1, rowid); !bound) return std::unexpected(bound.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::vector<std::uint8_t>>();
  const auto blob = query->column_blob(0);
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(blob.begin(), blob.end()));
}

std::expected<std::vector<std::pair<std::string, std::string>>, VaultError> config_rows(
    sqlite3* db, const std::string& schema) {
  auto query = Statement::prepare(db, "SELECT k, quote(v) FROM " + schema + ".notes_fts_config ORDER BY k");
  if (!query) return std::unexpected(query.error());
  std::vector<std::pair<std::string, std::string>> rows;
  while (true) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.emplace_back(std::string(query->column_text(0)), std::string(query->column_text(1)));
  }
}

std::expected<int, VaultError> run_counted(Statement& statement) {
  if (auto ran = statement.run(); !ran) return std::unexpected(ran.error());
  return sqlite3_changes(sqlite3_db_handle(statement.handle()));
}

// Why the merge was refused, or nothing when the copy is in place (uncommitted).
using Refusal = std::optional<std::string>;

std::expected<Refusal, VaultError> copy_workers(sqlite3* db, std::size_t workers) {
  // The index must hold no full text but the content rows the scan wrote: another writer's note
  // would have left its sizes and, committed, a structure listing a segment.
  auto structure_bytes = data_record(db, "main", kStructureRowid);
  if (!structure_bytes) return std::unexpected(structure_bytes.error());
  if (!*structure_bytes) return Refusal("the index has no structure record");
  const auto target = parse_structure(**structure_bytes);
  if (!target || !target->levels.empty()) return Refusal("the index already holds full text");
  for (const char* sql :
       {"SELECT count(*) FROM main.notes_fts_data WHERE id NOT IN (1, 10)",
        "SELECT count(*) FROM main.notes_fts_idx", "SELECT count(*) FROM main.notes_fts_docsize"}) {
    auto rows = single_integer(db, sql);
    if (!rows) return std::unexpected(rows.error());
    if (*rows != 0) return Refusal("the index already holds full text");
  }
  auto config = config_rows(db, "main");
  if (!config) return std::unexpected(config.error());

  Structure merged{.cookie = target->cookie};
  std::array<std::uint64_t, kColumns + 1> totals{};
  std::int64_t next_id = 1;
  std::int64_t texts = 0;
  for (std::size_t k = 0; k < workers; ++k) {
    const std::string schema = "w" + std::to_string(k);
    auto worker_config = config_rows(db, schema);
    if (!worker_config) return std::unexpected(worker_config.error());
    if (*worker_config != *config) return Refusal("a worker's table is configured differently");
    auto bytes = data_record(db, schema, kStructureRowid);
    if (!bytes) return std::unexpected(bytes.error());
    const auto structure = *bytes ? parse_structure(**bytes) : std::nullopt;
    // Its cookie counts the worker's own settings; the merged record takes the index's.
    if (!structure) return Refusal("a worker's structure record");
    auto averages_bytes = data_record(db, schema, kAveragesRowid);
    if (!averages_bytes) return std::unexpected(averages_bytes.error());
    const auto averages = parse_averages(averages_bytes->value_or(std::vector<std::uint8_t>()));
    if (!averages) return Refusal("a worker's averages record");
    for (std::size_t i = 0; i < totals.size(); ++i) totals[i] += (*averages)[i];
    merged.write_counter += structure->write_counter;
    if (merged.levels.size() < structure->levels.size()) merged.levels.resize(structure->levels.size());

    auto pages =
        Statement::prepare(db, "INSERT INTO main.notes_fts_data(id, block) SELECT id + ?1, block FROM " +
                                   schema + ".notes_fts_data WHERE id >= ?2 AND id < ?3");
    auto terms = Statement::prepare(db,
                                    "INSERT INTO main.notes_fts_idx(segid, term, pgno) SELECT ?1, term, "
                                    "pgno FROM " +
                                        schema + ".notes_fts_idx WHERE segid = ?2");
    if (!pages) return std::unexpected(pages.error());
    if (!terms) return std::unexpected(terms.error());
    std::int64_t pages_copied = 0;
    std::int64_t terms_copied = 0;
    for (std::size_t level = 0; level < structure->levels.size(); ++level) {
      for (Segment segment : structure->levels[level]) {
        if (next_id > kMaxSegmentId) return Refusal("more segments than a structure record takes");
        const std::int64_t old_id = segment.id;
        segment.id = next_id++;
        pages->reset();
        for (auto bound : {pages->bind_int64(1, (segment.id - old_id) << kSegmentIdShift),
                           pages->bind_int64(2, old_id << kSegmentIdShift),
                           pages->bind_int64(3, (old_id + 1) << kSegmentIdShift)}) {
          if (!bound) return std::unexpected(bound.error());
        }
        auto copied = run_counted(*pages);
        if (!copied) return std::unexpected(copied.error());
        pages_copied += *copied;
        terms->reset();
        for (auto bound : {terms->bind_int64(1, segment.id), terms->bind_int64(2, old_id)}) {
          if (!bound) return std::unexpected(bound.error());
        }
        auto indexed = run_counted(*terms);
        if (!indexed) return std::unexpected(indexed.error());
        terms_copied += *indexed;
        merged.levels[level].push_back(segment);
      }
    }
    // Every page and term row belongs to a segment the structure lists, and nothing else is kept.
    auto all_pages = single_integer(db, "SELECT count(*) FROM " + schema + ".notes_fts_data WHERE id >= " +
                                            std::to_string(std::int64_t{1} << kSegmentIdShift));
    auto others =
        single_integer(db, "SELECT count(*) FROM " + schema + ".notes_fts_data WHERE id < " +
                               std::to_string(std::int64_t{1} << kSegmentIdShift) + " AND id NOT IN (1, 10)");
    auto all_terms = single_integer(db, "SELECT count(*) FROM " + schema + ".notes_fts_idx");
    if (!all_pages) return std::unexpected(all_pages.error());
    if (!others) return std::unexpected(others.error());
    if (!all_terms) return std::unexpected(all_terms.error());
    if (*all_pages != pages_copied || *others != 0 || *all_terms != terms_copied) {
      return Refusal("a worker's table holds pages its structure record does not list");
    }

    if (auto copied =
            execute(db, "INSERT INTO main.notes_fts_docsize SELECT * FROM " + schema + ".notes_fts_docsize");
        !copied) {
      return std::unexpected(copied.error());
    }
    // The worker indexed exactly the rows whose content the writer wrote.
    auto rows = single_integer(db, "SELECT count(*) FROM " + schema + ".notes_fts_docsize");
    auto unwritten =
        single_integer(db, "SELECT count(*) FROM " + schema +
                               ".notes_fts_docsize WHERE id NOT IN (SELECT id FROM main.notes_fts_content)");
    if (!rows) return std::unexpected(rows.error());
    if (!unwritten) return std::unexpected(unwritten.error());
    if (*unwritten != 0) return Refusal("a note's content went while the full text was built");
    if (static_cast<std::uint64_t>(*rows) != (*averages)[0]) return Refusal("a worker's row count");
    texts += *rows;
  }
  for (const char* sql : {"SELECT count(*) FROM main.notes_fts_content", "SELECT count(*) FROM main.notes",
                          "SELECT count(*) FROM main.notes_fts_docsize"}) {
    auto rows = single_integer(db, sql);
    if (!rows) return std::unexpected(rows.error());
    if (*rows != texts) return Refusal("the content, note and worker rows differ in number");
  }

  std::vector<std::uint8_t> averages;
  for (const std::uint64_t total : totals) write_varint(averages, total);
  auto records =
      Statement::prepare(db, "INSERT OR REPLACE INTO main.notes_fts_data(id, block) VALUES (?1, ?2)");
  if (!records) return std::unexpected(records.error());
  for (const auto& [rowid, block] :
       {std::pair{kAveragesRowid, averages}, std::pair{kStructureRowid, render_structure(merged)}}) {
    records->reset();
    for (auto bound : {records->bind_int64(1, rowid), records->bind_blob(2, block)}) {
      if (!bound) return std::unexpected(bound.error());
    }
    if (auto ran = records->run(); !ran) return std::unexpected(ran.error());
  }
  return Refusal();
}

// A worker's file lives in its folder only between its creation and its attachment: a folder of
// a process no longer running is what a process killed in that moment left.
constexpr std::string_view kFolderPrefix = "kelvanto-fts-";

void remove_stale_folders(const fs::path& temp) {
  std::error_code error;
  for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
    pid_t pid = 0;
    const auto [last, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || last == rest.data() || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The index's own definition without content: the writer keeps the content rows in the index,
// and the workers need none to build the segments and sizes.
std::optional<std::string> worker_definition() {
  std::string sql = notes_fts_create_statement(false);
  const std::size_t tokenize = sql.find("tokenize=");
  if (tokenize == std::string::npos) return std::nullopt;
  sql.insert(tokenize, "content='', ");
  return sql;
}

}  // namespace

struct ParallelFullText::Worker {
  sqlite3* db = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<FullTextWrite> queue;
  bool closing = false;
  bool failed = false;
  std::jthread thread;

  void run();
  bool write(const FullTextWrite& write, Statement& insert, Statement& remove,
             std::unordered_set<std::int64_t>& written);
};

bool ParallelFullText::Worker::write(const FullTextWrite& item, Statement& insert, Statement& remove,
                                     std::unordered_set<std::int64_t>& written) {
  Statement& statement = item.remove ? remove : insert;
  // A table without content cannot find a row's old text itself: a row is written once, or
  // removed (with its text) before it is written again.
  if (written.contains(item.rowid) != item.remove) return false;
  statement.reset();
  for (auto bound : {statement.bind_int64(1, item.rowid), statement.bind_text(2, item.title),
                     statement.bind_text(3, item.body), statement.bind_text(4, item.transcript)}) {
    if (!bound) return false;
  }
  if (!statement.run()) return false;
  if (item.remove) {
    written.erase(item.rowid);
  } else {
    written.insert(item.rowid);
  }
  return true;
}

void ParallelFullText::Worker::run() {
  bool ok = [&] {
    auto insert = Statement::prepare(
        db, "INSERT INTO notes_fts(rowid, title, body, transcript) VALUES (?1, ?2, ?3, ?4)");
    auto remove = Statement::prepare(db,
                                     "INSERT INTO notes_fts(notes_fts, rowid, title, body, transcript) "
                                     "VALUES ('delete', ?1, ?2, ?3, ?4)");
    bool fine = insert && remove && execute(db, "BEGIN").has_value();
    std::unordered_set<std::int64_t> written;
    while (true) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) break;
      // Only a writer that found the queue full waits for it to shrink.
      const bool was_full = queue.size() == kQueuedWrites;
      FullTextWrite item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (was_full) changed.notify_all();
      // After a failure the rest is drained unwritten, so the writer never waits on this worker.
      if (fine) fine = write(item, *insert, *remove, written);
    }
    return fine;
  }();
  // One segment per worker: the merged index answers like a freshly optimized one. The build's
  // own settings go, so the worker's table is configured as the index's.
  ok = ok && execute(db, "COMMIT") && execute(db, "INSERT INTO notes_fts(notes_fts) VALUES('optimize')") &&
       execute(db, "DELETE FROM notes_fts_config WHERE k IN ('automerge', 'crisismerge')");
  if (sqlite3_close(db) != SQLITE_OK) ok = false;
  db = nullptr;
  std::lock_guard lock(mutex);
  failed = !ok;
}

std::unique_ptr<ParallelFullText> ParallelFullText::start(std::size_t workers, const fs::path& index_path) {
  // The shadow-table layout the merge reads and writes is the one of this release.
  if (sqlite3_libversion_number() != kTestedSqlite || workers == 0) return nullptr;
  std::unique_ptr<ParallelFullText> build(new ParallelFullText());
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return nullptr;
  remove_stale_folders(temp);
  std::string pattern =
      (temp / (std::string(kFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  build->folder_ = pattern;
  const auto definition = worker_definition();
  if (!definition) return nullptr;
  // The connection that merges attaches each worker's file as soon as it is made, and the file
  // goes from the folder at once: a process that stops midway leaves no scratch file behind.
  if (sqlite3_open_v2(index_path.c_str(), &build->merger_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(build->merger_, kIndexBusyTimeoutMs) != SQLITE_OK) {
    base::log::warn(kLogTarget, "cannot open the index to merge full-text workers: {}",
                    sqlite3_errmsg(build->merger_));
    return nullptr;
  }
  auto attach = Statement::prepare(build->merger_, "ATTACH DATABASE ?1 AS ?2");
  if (!attach) return nullptr;
  for (std::size_t k = 0; k < workers; ++k) {
    auto worker = std::make_unique<Worker>();
    const fs::path file = build->folder_ / ("worker-" + std::to_string(k) + ".sqlite");
    const int opened =
        sqlite3_open_v2(file.c_str(), &worker->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    attach->reset();
    // A private scratch file: no journal, no syncs, and a cache large enough for FTS5's merges.
    const bool ready =
        opened == SQLITE_OK &&
        execute(worker->db,
                "PRAGMA page_size = 16384; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                "PRAGMA cache_size = -32768; PRAGMA temp_store = MEMORY")
            .has_value() &&
        execute(worker->db, *definition).has_value() &&
        // No merging while the rows come in: the one merge at the end reads every segment once,
        // where incremental merges would rewrite the same entries level after level.
        execute(worker->db,
                "INSERT INTO notes_fts(notes_fts, rank) VALUES('automerge', 0); "
                "INSERT INTO notes_fts(notes_fts, rank) VALUES('crisismerge', 1000)")
            .has_value() &&
        attach->bind_text(1, file.string()) && attach->bind_text(2, "w" + std::to_string(k)) && attach->run();
    std::error_code ignored;
    fs::remove(file, ignored);
    if (!ready) {
      base::log::warn(kLogTarget, "cannot set up a full-text worker: {} / {}", sqlite3_errmsg(worker->db),
                      sqlite3_errmsg(build->merger_));
      sqlite3_close(worker->db);
      return nullptr;
    }
    build->workers_.push_back(std::move(worker));
  }
  std::error_code ignored;
  fs::remove_all(build->folder_, ignored);
  build->folder_.clear();
  for (auto& worker : build->workers_) worker->thread = std::jthread([w = worker.get()] { w->run(); });
  return build;
}

void ParallelFullText::join() {
  // Every worker told first, so that they commit and optimize at once.
  for (auto& worker : workers_) {
    if (!worker->thread.joinable()) continue;
    {
      std::lock_guard lock(worker->mutex);
      worker->closing = true;
    }
    worker->changed.notify_all();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

ParallelFullText::~ParallelFullText() {
  for (auto& worker : workers_) {
    if (!worker->thread.joinable() && worker->db != nullptr) sqlite3_close(worker->db);  // never started
  }
  join();
  if (merger_ != nullptr) sqlite3_close_v2(merger_);
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

void ParallelFullText::send(std::vector<FullTextWrite>& writes) {
  for (FullTextWrite& item : writes) {
    Worker& worker = *workers_[static_cast<std::size_t>(item.rowid) % workers_.size()];
    std::unique_lock lock(worker.mutex);
    worker.changed.wait(lock, [&] { return worker.queue.size() < kQueuedWrites; });
    worker.queue.push_back(std::move(item));
    // Only a worker that found the queue empty waits for it to fill.
    const bool was_empty = worker.queue.size() == 1;
    lock.unlock();
    if (was_empty) worker.changed.notify_all();
  }
  writes.clear();
}

std::expected<bool, VaultError> ParallelFullText::finish(VaultIndex& index, bool refuse) {
  join();
  bool failed = false;
  for (auto& worker : workers_) failed = failed || worker->failed;
  if (failed) {
    base::log::warn(kLogTarget, "a full-text worker failed; writing the full text on one thread");
    return false;
  }

  // Another connection writes the shadow tables, so the index's own connection, seeing the
  // database changed under it, reads FTS5's records afresh instead of trusting what it cached.
  sqlite3* db = merger_;
  auto merged = [&]() -> std::expected<Refusal, VaultError> {
    // Flushed as the index's own connection flushes now (not at all during a bulk write), with the
    // cache of a bulk writer.
    auto synchronous = single_integer(index.db(), "PRAGMA synchronous");
    if (!synchronous) return std::unexpected(synchronous.error());
    if (auto set = execute(
            db, "PRAGMA synchronous = " + std::to_string(*synchronous) + "; PRAGMA cache_size = -65536");
        !set) {
      return std::unexpected(set.error());
    }
    if (refuse) return Refusal("refused for a test");
    auto transaction = Transaction::begin(db);
    if (!transaction) return std::unexpected(transaction.error());
    auto copied = copy_workers(db, workers_.size());
    if (!copied || *copied) return copied;
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return Refusal();
  }();
  sqlite3_close_v2(merger_);
  merger_ = nullptr;
  if (!merged) {
    base::log::warn(kLogTarget, "merging the full-text workers failed: {}", merged.error().message());
    return false;
  }
  if (*merged) {
    base::log::warn(kLogTarget, "not merging the full-text workers: {}", **merged);
    return false;
  }
  return true;
}

}  // namespace kelvanto::vault
