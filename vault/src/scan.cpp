#include "kelvanto/vault/scan.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "fts_parallel_build.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/manifest.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/relations.hpp"
#include "kelvanto/vault/relations_index.hpp"
#include "kelvanto/vault/vault.hpp"
#include "meetings_walk.hpp"
#include "scan_relations.hpp"
#include "scan_relations_stamp.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "kelvanto_vault::vault";

// Notes parsed ahead of the writer, and written in one transaction: large enough that a cold scan
// is not bound by commits, small enough that the parsed notes held at once stay a few megabytes.
constexpr std::size_t kBatchNotes = 256;

// What a note's row said about its file when the scan began (or after this scan wrote it).
struct IndexedFile {
  std::string rel_path;
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> size;
  bool operator==(const IndexedFile&) const = default;
};

struct Snapshot {
  std::unordered_map<std::string, std::string> id_by_path;
  std::unordered_map<std::string, IndexedFile> by_id;
};

std::optional<std::int64_t> nullable_integer(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

std::expected<Snapshot, VaultError> indexed_files(VaultIndex& index) {
  auto select = Statement::prepare(index.db(), "SELECT id, rel_path, file_mtime, file_size FROM notes");
  if (!select) return std::unexpected(select.error());
  Snapshot snapshot;
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return snapshot;
    std::string id(select->column_text(0));
    std::string rel_path(select->column_text(1));
    snapshot.id_by_path.emplace(rel_path, id);
    snapshot.by_id.emplace(std::move(id), IndexedFile{std::move(rel_path), nullable_integer(*select, 2),
                                                      nullable_integer(*select, 3)});
  }
}

// The row of `id` as it stands now, inside the writer's transaction.
std::expected<std::optional<IndexedFile>, VaultError> stored_row(VaultIndex& index, std::string_view id) {
  auto select = index.cached("SELECT rel_path, file_mtime, file_size FROM notes WHERE id = ?1");
  if (!select) return std::unexpected(select.error());
  Statement& s = **select;
  if (auto bound = s.bind_text(1, id); !bound) return std::unexpected(bound.error());
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<IndexedFile>();
  return IndexedFile{std::string(s.column_text(0)), nullable_integer(s, 1), nullable_integer(s, 2)};
}

bool unchanged(const IndexedFile& indexed, const FileStamp& stamp) {
  return stamp.mtime_nanos && indexed.mtime && *stamp.mtime_nanos == *indexed.mtime && indexed.size &&
         *indexed.size == stamp.size;
}

struct Changed {
  fs::path path;
  std::string rel_path;
};

// A changed note read and turned into its rows, or nothing (logged) when it cannot be read.
std::optional<NoteIndexEntry> parse_note(const fs::path& root, const fs::path& path) {
  auto note = read_note_file(path);
  if (!note) {
    base::log::warn(kLogTarget, "skipping unparseable note {}: {}", path.string(), note.error().message());
    return std::nullopt;
  }
  const std::string transcript = split_transcript_section(note->body).value_or(std::string());
  return derive_index_entry(root, path, note->frontmatter, note->body, transcript);
}

using Parsed = std::vector<std::optional<NoteIndexEntry>>;

std::atomic<std::size_t> parse_threads_cap{8};
std::atomic<ColdFullText> cold_full_text{ColdFullText::parallel};
std::atomic<std::size_t> cold_full_text_forced{0};

// The processors this process may run on.
int processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
             ? CPU_COUNT(&allowed)
             : static_cast<int>(std::thread::hardware_concurrency());
}

// Those less the one the writer keeps busy: on two cores, eight parsers would take most of the
// writer's share, and the writer is what a cold scan waits for.
std::size_t parse_processors() {
  return static_cast<std::size_t>(std::max(processors() - 1, 1));
}

// Parses the batch on a few threads; a batch of a handful is parsed on the caller's.
Parsed parse_batch(const fs::path& root, std::span<const Changed> batch) {
  Parsed parsed(batch.size());
  const std::size_t threads =
      std::min<std::size_t>({parse_processors(), parse_threads_cap.load(), (batch.size() + 15) / 16});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < batch.size(); i = next++) parsed[i] = parse_note(root, batch[i].path);
  };
  if (threads <= 1) {
    work();
    return parsed;
  }
  std::vector<std::jthread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(work);
  pool.clear();
  return parsed;
}

struct FirstPass {
  std::size_t written = 0;
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, FileStamp> stamps;    // by rel_path, of every note file found
  std::unordered_map<std::string, std::string> chosen;  // the file indexed for each id seen
};

class ScanWriter {
 public:
  // With `full_text`, the notes' full-text rows go to its workers once their batch is committed.
  ScanWriter(Vault& vault, Snapshot snapshot, ParallelFullText* full_text)
      : vault_(vault), snapshot_(std::move(snapshot)), full_text_(full_text) {
    for (const auto& [id, indexed] : snapshot_.by_id) indexed_at_start_.emplace(id, indexed.rel_path);
  }

  // Writes the batch's notes in one transaction. A row another writer changed since the scan read
  // its file is newer than what the scan holds and is left alone, as is a note whose file moved or
  // changed after it was read: the next scan sees it as it is then. When the index refuses a note
  // (a body beyond what SQLite takes) the batch is written again one note at a time, so that note
  // alone is skipped.
  std::expected<void, VaultError> write(std::span<const Changed> batch, Parsed& parsed, FirstPass& pass) {
    LockedIndex index = vault_.lock_index();
    auto whole = write_notes(*index, batch, parsed, 0, batch.size(), pass);
    if (!whole) return std::unexpected(whole.error());
    if (*whole) return {};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto one = write_notes(*index, batch, parsed, i, i + 1, pass);
      if (!one) return std::unexpected(one.error());
      if (!*one) {
        base::log::warn(kLogTarget, "skipping note the index refused {}: {}", batch[i].path.string(),
                        refusal_.message());
      }
    }
    return {};
  }

  // Removes the rows of notes the scan did not find, unless another writer changed them meanwhile.
  std::expected<void, VaultError> remove_unseen(const FirstPass& pass) {
    LockedIndex index = vault_.lock_index();
    deferred_.clear();
    auto transaction = Transaction::begin(index->db());
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& [id, indexed] : snapshot_.by_id) {
      if (pass.seen.contains(id)) continue;
      auto stored = stored_row(*index, id);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored || **stored != indexed) continue;
      if (auto deleted = index->delete_note_rows(id, deferred()); !deleted) return deleted;
    }
    if (auto committed = transaction->commit(); !committed) return committed;
    if (full_text_ != nullptr) full_text_->send(deferred_);
    return {};
  }

 private:
  // Notes [first, last) of the batch in one transaction: true when committed, false (nothing
  // written, the refusal kept) when the index refused one of them.
  std::expected<bool, VaultError> write_notes(VaultIndex& index, std::span<const Changed> batch,
                                              Parsed& parsed, std::size_t first, std::size_t last,
                                              FirstPass& pass) {
    sqlite3* db = index.db();
    pending_.clear();
    deferred_.clear();
    auto transaction = Transaction::begin(db);
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<std::size_t> written;
    for (std::size_t i = first; i < last; ++i) {
      if (!parsed[i]) continue;
      const NoteIndexEntry& entry = *parsed[i];
      pass.seen.insert(entry.id);
      if (!chosen_among_copies(entry, pass)) continue;
      auto current = still_as_read(index, entry, batch[i].path);
      if (!current) return std::unexpected(current.error());
      if (!*current) {
        base::log::debug(kLogTarget, "leaving note {} to its newer row or file", entry.id);
        continue;
      }
      if (auto upserted = index.upsert_note_rows(entry, deferred()); !upserted) {
        refusal_ = std::move(upserted.error());
        return false;
      }
      written.push_back(i);
      pass.chosen[entry.id] = entry.rel_path;
      // Later notes of this batch with the same id compare against this row.
      pending_[entry.id] = IndexedFile{entry.rel_path, entry.file_mtime, entry.file_size};
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    if (full_text_ != nullptr) full_text_->send(deferred_);
    for (auto& [id, row] : pending_) snapshot_.by_id[id] = std::move(row);
    pending_.clear();
    pass.written += written.size();
    return true;
  }

  // Two files with one id (a note copied in a file manager): the one the index named when the
  // scan began keeps it, else the first by path, so the choice is the same at every start.
  bool chosen_among_copies(const NoteIndexEntry& entry, const FirstPass& pass) const {
    std::optional<std::string> other;
    const auto indexed = indexed_at_start_.find(entry.id);
    if (const auto found = pass.chosen.find(entry.id); found != pass.chosen.end()) {
      if (found->second != entry.rel_path) other = found->second;
    } else if (indexed != indexed_at_start_.end() && indexed->second != entry.rel_path &&
               pass.stamps.contains(indexed->second)) {
      other = indexed->second;
    }
    if (!other) return true;
    const bool keep_other = indexed != indexed_at_start_.end() && indexed->second == *other;
    const bool this_indexed = indexed != indexed_at_start_.end() && indexed->second == entry.rel_path;
    const bool keep_this = !keep_other && (this_indexed || entry.rel_path < *other);
    base::log::warn(kLogTarget, "two notes carry the id {}: {} and {}; the index keeps {}", entry.id, *other,
                    entry.rel_path, keep_this ? entry.rel_path : *other);
    return keep_this;
  }

  std::expected<bool, VaultError> still_as_read(VaultIndex& index, const NoteIndexEntry& entry,
                                                const fs::path& path) {
    auto stored = stored_row(index, entry.id);
    if (!stored) return std::unexpected(stored.error());
    const auto pending = pending_.find(entry.id);
    const auto known = snapshot_.by_id.find(entry.id);
    const bool as_known = pending != pending_.end()        ? *stored && **stored == pending->second
                          : known == snapshot_.by_id.end() ? !*stored
                                                           : *stored && **stored == known->second;
    if (!as_known) return false;
    const auto now = file_stamp(path);
    return now && now->mtime_nanos == entry.file_mtime && now->size == entry.file_size;
  }

  std::vector<FullTextWrite>* deferred() { return full_text_ != nullptr ? &deferred_ : nullptr; }

  Vault& vault_;
  Snapshot snapshot_;
  ParallelFullText* full_text_;
  std::unordered_map<std::string, std::string> indexed_at_start_;  // rel_path by id
  std::unordered_map<std::string, IndexedFile> pending_;           // written in the open transaction
  std::vector<FullTextWrite> deferred_;                            // full text of the open transaction
  VaultError refusal_ = VaultError::sqlite("");
};

// A batch of notes dirties far more pages than the connection's default cache holds; spilling
// them to the log mid-transaction writes many twice. A larger cache while many notes are written,
// and commits left unflushed until the end (the vault keeps the index recoverable meanwhile).
class BulkWrite {
 public:
  BulkWrite(Vault& vault, std::size_t notes) {
    if (notes <= kBatchNotes / 4) return;
    LockedIndex index = vault.lock_index();
    auto query = Statement::prepare(index->db(), "PRAGMA cache_size");
    if (!query) return;
    auto row = query->step();
    if (!row || !*row) return;
    previous_ = query->column_int64(0);
    if (!execute(index->db(), "PRAGMA cache_size = -65536")) return;
    vault_ = &vault;
    unsynced_ = vault.begin_unsynced_writes();
  }
  ~BulkWrite() {
    if (vault_ == nullptr) return;
    LockedIndex index = vault_->lock_index();
    (void)execute(index->db(), "PRAGMA cache_size = " + std::to_string(previous_));
    if (unsynced_) vault_->end_unsynced_writes();
  }
  BulkWrite(const BulkWrite&) = delete;
  BulkWrite& operator=(const BulkWrite&) = delete;

 private:
  Vault* vault_ = nullptr;
  std::int64_t previous_ = 0;
  bool unsynced_ = false;
};

// The full-text index made from its content table, on the one writer: what a refused merge of
// the workers' tables leaves to do, the content being the scan's notes' (and any other writer's).
std::expected<void, VaultError> rebuild_full_text(Vault& vault) {
  LockedIndex index = vault.lock_index();
  auto transaction = Transaction::begin(index->db());
  if (!transaction) return std::unexpected(transaction.error());
  if (auto rebuilt = execute(index->db(), "INSERT INTO notes_fts(notes_fts) VALUES('rebuild')"); !rebuilt) {
    return rebuilt;
  }
  return transaction->commit();
}

// On one processor the workers would only add the merge to its work; from two on, even one worker
// beside the writer takes the full text's inserts off the thread a cold scan waits for.
std::size_t cold_full_text_workers(std::size_t notes) {
  if (cold_full_text.load() == ColdFullText::one_writer || notes <= kBatchNotes / 4) return 0;
  if (const std::size_t forced = cold_full_text_forced.load(); forced > 0) return forced;
  if (parse_threads_cap.load() <= 1 || processors() < 2) return 0;
  return std::min(parse_processors(), parse_threads_cap.load());
}

std::expected<FirstPass, VaultError> index_note_files(Vault& vault, const std::vector<fs::path>& files) {
  auto snapshot = [&]() -> std::expected<Snapshot, VaultError> {
    LockedIndex index = vault.lock_index();
    // Before the stamps are read, so the notes it resets are read again.
    if (auto filled = index->back_fill_topics(); !filled) return std::unexpected(filled.error());
    return indexed_files(*index);
  }();
  if (!snapshot) return std::unexpected(snapshot.error());

  FirstPass pass;
  std::vector<Changed> changed;
  for (const fs::path& path : files) {
    // Such a name would be indexed in a form that names no file: every edit would fail.
    if (!base::unicode::is_valid_utf8(path.native())) {
      base::log::warn(kLogTarget, "skipping note whose file name is not UTF-8: {}",
                      base::unicode::to_valid_utf8(path.native()));
      continue;
    }
    std::string rel_path = vault_rel_path(vault.root(), path);
    const auto stamp = file_stamp(path);
    if (!stamp) {
      base::log::warn(kLogTarget, "skipping note we can't stat {}: {}", path.string(),
                      stamp.error().message());
      continue;
    }
    pass.stamps.emplace(rel_path, *stamp);
    if (auto found = snapshot->id_by_path.find(rel_path); found != snapshot->id_by_path.end()) {
      const IndexedFile& indexed = snapshot->by_id.at(found->second);
      if (unchanged(indexed, *stamp)) {
        pass.seen.insert(found->second);
        pass.chosen.emplace(found->second, rel_path);
        continue;
      }
    }
    changed.push_back(Changed{path, std::move(rel_path)});
  }

  // Into an index without notes, the full text is built on workers beside the writer. Should the
  // scan stop before their tables are merged, the index is made from the content rows written.
  std::unique_ptr<ParallelFullText> full_text;
  if (snapshot->by_id.empty()) {
    if (const std::size_t workers = cold_full_text_workers(changed.size()); workers > 0) {
      full_text = ParallelFullText::start(workers, vault.index_path());
    }
  }
  struct Unmerged {
    Vault& vault;
    bool pending;
    ~Unmerged() {
      if (pending) (void)rebuild_full_text(vault);
    }
  } unmerged{vault, full_text != nullptr};

  // The next batch is parsed while the current one is written.
  const BulkWrite bulk(vault, changed.size());
  ScanWriter writer(vault, std::move(*snapshot), full_text.get());
  const std::span<const Changed> all(changed);
  auto batch_at = [&](std::size_t start) {
    return all.subspan(start, std::min(kBatchNotes, all.size() - start));
  };
  if (!all.empty()) {
    Parsed current = parse_batch(vault.root(), batch_at(0));
    for (std::size_t start = 0; start < all.size(); start += kBatchNotes) {
      const std::size_t following = start + kBatchNotes;
      std::future<Parsed> ahead;
      if (following < all.size() && parse_threads_cap.load() > 1) {
        ahead = std::async(std::launch::async, parse_batch, vault.root(), batch_at(following));
      }
      auto written = writer.write(batch_at(start), current, pass);
      if (ahead.valid()) {
        current = ahead.get();
      } else if (following < all.size()) {
        current = parse_batch(vault.root(), batch_at(following));
      }
      if (!written) return std::unexpected(written.error());
    }
  }
  if (auto removed = writer.remove_unseen(pass); !removed) return std::unexpected(removed.error());
  if (!full_text) return pass;

  auto merged = [&] {
    LockedIndex index = vault.lock_index();
    return full_text->finish(*index, cold_full_text.load() == ColdFullText::parallel_refused);
  }();
  if (!merged) return std::unexpected(merged.error());
  unmerged.pending = false;
  if (!*merged) {
    if (auto rebuilt = rebuild_full_text(vault); !rebuilt) return std::unexpected(rebuilt.error());
  }
  return pass;
}

// The notes whose relations side file the walk found beside them.
std::vector<fs::path> notes_with_relations(const MeetingsWalk& walk) {
  std::unordered_set<std::string> side_files;
  for (const fs::path& path : walk.relations) side_files.insert(path.native());
  std::vector<fs::path> notes;
  for (const fs::path& note : walk.notes) {
    if (side_files.contains(relations_side_file(note).native())) notes.push_back(note);
  }
  return notes;
}

// Rebuilds the relational tables from the side files, unless neither they, their notes, their
// transcripts nor the tables changed since the last rebuild.
std::expected<void, VaultError> index_relations(Vault& vault, const MeetingsWalk& walk,
                                                const FirstPass& pass) {
  const std::vector<fs::path> notes = notes_with_relations(walk);
  auto before = relations_stamp(vault, notes, pass.stamps);
  if (!before) return std::unexpected(before.error());
  if (*before == read_relations_stamp(vault)) return {};

  const std::vector<RelationalExtraction> extractions = collect_relational_extractions(vault, notes);
  {
    LockedIndex index = vault.lock_index();
    if (auto replaced = replace_relational(*index, extractions); !replaced) {
      return std::unexpected(replaced.error());
    }
  }
  auto after = relations_stamp(vault, notes, pass.stamps);
  if (!after) return std::unexpected(after.error());
  write_relations_stamp(vault, *after);
  return {};
}

}  // namespace

void set_scan_parse_threads(std::size_t threads) {
  parse_threads_cap.store(std::clamp<std::size_t>(threads, 1, 8));
}

void set_cold_full_text(ColdFullText how, std::size_t workers) {
  cold_full_text.store(how);
  cold_full_text_forced.store(std::min<std::size_t>(workers, 8));
}

std::expected<std::size_t, VaultError> scan_and_index(Vault& vault) {
  const fs::path meetings = vault.root() / "meetings";
  if (!file_stamp(meetings)) {
    LockedIndex index = vault.lock_index();
    if (auto cleared = replace_relational(*index, {}); !cleared) return std::unexpected(cleared.error());
    return std::size_t{0};
  }

  auto walk = walk_meetings(meetings);
  if (!walk) return std::unexpected(walk.error());
  auto pass = index_note_files(vault, walk->notes);
  if (!pass) return std::unexpected(pass.error());
  if (auto related = index_relations(vault, *walk, *pass); !related) return std::unexpected(related.error());

  // Last, so the manifest's count reflects the index this scan left behind.
  if (auto written = write_agent_manifest(vault.root(), pass->seen.size()); !written) {
    base::log::warn(kLogTarget, "failed to write agent manifest: {}", written.error().message());
  }
  return pass->written;
}

}  // namespace kelvanto::vault
