#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db_statement.hpp"

struct sqlite3;

namespace kelvanto::vault {

class Vault;
struct NoteIndexEntry;
struct NoteRow;

inline constexpr int kIndexBusyTimeoutMs = 5000;

// A note's full-text row as a writer that builds the full-text index elsewhere receives it: the
// row to write, or the row to remove with the text it was written with.
struct FullTextWrite {
  std::int64_t rowid = 0;
  bool remove = false;
  std::string title;
  std::string body;
  std::string transcript;
};

// When opening looks for action-item rows that predate their topics: at once, or left to the first
// scan on the connection (`VaultIndex::back_fill_topics`), since only a scan reads the change
// stamps the back-fill resets and the query reads every action-item row.
enum class TopicBackFill { at_open, before_first_scan };

// The one connection to a vault's derived index database. Not thread-safe: the vault handle keeps
// it behind its index mutex, and every operation expects the caller to hold that mutex.
class VaultIndex {
 public:
  // Creates the parent folders and the file when missing, applies the connection settings (busy
  // timeout, WAL, synchronous NORMAL, foreign keys), creates the schema and runs the migrations.
  static std::expected<VaultIndex, VaultError> open(const std::filesystem::path& path,
                                                    TopicBackFill back_fill = TopicBackFill::at_open);

  // A second connection to an index that a handle opened with `open` keeps: the busy timeout and
  // the search rank, nothing written. Searches read through it, so they never hold the readers
  // and writers of the first.
  static std::expected<VaultIndex, VaultError> open_reader(const std::filesystem::path& path);

  VaultIndex(VaultIndex&& other) noexcept;
  VaultIndex& operator=(VaultIndex&& other) noexcept;
  VaultIndex(const VaultIndex&) = delete;
  VaultIndex& operator=(const VaultIndex&) = delete;
  ~VaultIndex();
  // Closes the connection before the handle goes; nothing may use it afterwards.
  void close();
  // Flushes the index file and its log to disk through SQLite's own handles: a descriptor of
  // ours on the index, once closed, would drop every lock the process holds on it, SQLite's too.
  void flush_to_disk();

  // Creates whatever table, full-text table or index is missing and runs the column migrations,
  // all in one write transaction that other connections opening the index wait for; then the
  // topic back-fill (or marks it pending, when opened to leave it to the first scan).
  std::expected<void, VaultError> create_schema();
  // The pending topic back-fill: with action-item rows that predate their topics, every note's
  // change stamps are reset so the scan reads every note again. Nothing when none is pending.
  std::expected<void, VaultError> back_fill_topics();
  // True when it added the column; the names are fixed texts of the schema, never user input.
  std::expected<bool, VaultError> add_column_if_missing(std::string_view table, std::string_view column,
                                                        std::string_view type);

  // Note rows and search; defined beside NoteIndexEntry and NoteRow.
  std::expected<void, VaultError> upsert_note(const NoteIndexEntry& entry);
  std::expected<void, VaultError> delete_note(std::string_view id);
  // The same writes inside the caller's transaction, for writers that batch many notes in one.
  // With `full_text`, only the full-text row's content is written (to FTS5's content table) and
  // its index writes are appended there, for a writer that builds the index itself.
  std::expected<void, VaultError> upsert_note_rows(const NoteIndexEntry& entry,
                                                   std::vector<FullTextWrite>* full_text = nullptr);
  std::expected<void, VaultError> delete_note_rows(std::string_view id,
                                                   std::vector<FullTextWrite>* full_text = nullptr);
  std::expected<std::vector<NoteRow>, VaultError> list_notes();
  // The rows of `list_notes` appended to `out` as the JSON array `note_summaries_to_json` makes of
  // them, written straight from the query; `out` is left as it was on failure. `row_written`, when
  // given, is called after each row and may take the text so far from `out` (a reply sent as it is
  // written); what is left after a failure is then no listing.
  std::expected<void, VaultError> append_note_summaries(std::string& out,
                                                        const std::function<void()>& row_written = nullptr);
  // The number of note rows, without reading them.
  std::expected<std::uint64_t, VaultError> count_notes();
  std::expected<std::optional<NoteRow>, VaultError> get_note(std::string_view id);
  std::expected<std::vector<std::string>, VaultError> list_note_ids();
  std::expected<std::optional<std::string>, VaultError> id_for_rel_path(std::string_view rel_path);
  // Takes the vault's index mutex itself.
  static std::expected<std::vector<NoteRow>, VaultError> search(Vault& vault, std::string_view query,
                                                                std::size_t limit);

  // `sql` prepared on the first call and kept with the connection, for the queries run on every
  // request and the note writers' statements (preparing those anew for every note cost more than
  // running them); a fixed text of the code, never user input.
  std::expected<CachedStatement, VaultError> cached(std::string_view sql);

  sqlite3* db() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  VaultIndex(sqlite3* db, std::filesystem::path path, TopicBackFill back_fill)
      : db_(db), path_(std::move(path)), back_fill_(back_fill) {}
  std::expected<bool, VaultError> has_action_items_without_topics();
  std::expected<void, VaultError> run_topic_back_fill();
  std::expected<bool, VaultError> has_column(std::string_view table, std::string_view column);
  // True when a table, full-text table, index or migrated column is missing.
  std::expected<bool, VaultError> schema_missing_anything();
  // Under the write lock: creates and migrates what is missing and commits; gives whether a
  // column the scan fills was added (every row's change stamps reset), or nothing when another
  // connection held the lock throughout.
  std::expected<std::optional<bool>, VaultError> migrate_in_one_transaction();

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  TopicBackFill back_fill_;
  bool back_fill_pending_ = false;
  // Finalized before the connection closes.
  std::map<std::string, Statement, std::less<>> statements_;
};

}  // namespace kelvanto::vault
