#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db.hpp"

// The full-text table of a first scan built on several threads: FTS5 spends most of a cold scan
// inserting, and one connection inserts on one thread only. Each worker builds a `notes_fts` of
// the same definition in a private file for its share of the notes (by rowid, the rowids the
// writer gave them), and the writer then copies the workers' segments into the empty index in one
// transaction, renumbered, with one structure record listing them all. FTS5's shadow tables are
// its own affair, so this runs only on the SQLite it was tested on and only when every record
// reads as expected; anything else leaves the index untouched and the caller writes the full
// text the ordinary way.
namespace kelvanto::vault {

// The shadow-table layout the merge reads and writes is the one of this SQLite release.
bool parallel_full_text_supported();

class ParallelFullText {
 public:
  // Nothing when the workers or their files cannot be set up.
  static std::unique_ptr<ParallelFullText> start(std::size_t workers);
  ~ParallelFullText();
  ParallelFullText(const ParallelFullText&) = delete;
  ParallelFullText& operator=(const ParallelFullText&) = delete;

  // Hands committed full-text writes to the worker that owns each rowid; waits while that
  // worker is far behind, so the text held at once stays bounded.
  void send(std::vector<FullTextWrite>& writes);

  // Waits for the workers, then copies their tables into the index at `index_path`, whose
  // connection the caller holds idle (no transaction open) behind the index mutex. False, with
  // the index as it was, when a worker failed, the index is no longer empty of full text, a note
  // row went meanwhile, a record does not read as expected, or `refuse` is set (for tests).
  std::expected<bool, VaultError> finish(VaultIndex& index, bool refuse);

  struct Worker;

 private:
  ParallelFullText() = default;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::filesystem::path folder_;
};

}  // namespace kelvanto::vault
