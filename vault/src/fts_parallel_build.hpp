#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "kelvanto/vault/error.hpp"
#include "kelvanto/vault/index_db.hpp"

struct sqlite3;

// The full-text table of a first scan built on several threads: FTS5 spends most of a cold scan
// inserting, and one connection inserts on one thread only. The writer writes each note's row of
// FTS5's content table as it writes the note's rows; each worker builds a `notes_fts` of the same
// definition in a private file for its share of the notes (by rowid, the rowids the writer gave
// them), and at the end the workers' segments are copied into the index in one transaction,
// renumbered, with one structure record listing them all and the averages summed. FTS5's shadow
// tables are its own affair, so this runs only on the SQLite release it was tested on and only
// when every record reads as expected; anything else leaves the index's full text to be rebuilt
// from its content table by the one writer. The workers' files are unlinked as soon as they are
// open, so nothing is left behind by a process that stops midway.
namespace kelvanto::vault {

class ParallelFullText {
 public:
  // Nothing when this SQLite is not the release the merge was tested on, or the workers or their
  // files cannot be set up.
  static std::unique_ptr<ParallelFullText> start(std::size_t workers,
                                                 const std::filesystem::path& index_path);
  ~ParallelFullText();
  ParallelFullText(const ParallelFullText&) = delete;
  ParallelFullText& operator=(const ParallelFullText&) = delete;

  // Hands committed full-text writes to the worker that owns each rowid; waits while that
  // worker is far behind, so the text held at once stays bounded.
  void send(std::vector<FullTextWrite>& writes);

  // Waits for the workers, then copies their segments and sizes into the index on a connection of
  // its own (opened on `index_path` at the start); the caller holds the index's connection idle
  // (no transaction open) behind the index mutex. False, with the index as it was, when a worker
  // failed, the index holds full text the scan did not write, the content, note and worker rows
  // do not match, a record does not read as expected, or `refuse` is set (for tests).
  std::expected<bool, VaultError> finish(VaultIndex& index, bool refuse);

  struct Worker;

 private:
  ParallelFullText() = default;
  // Ends the queues and waits for the workers.
  void join();
  std::vector<std::unique_ptr<Worker>> workers_;
  std::filesystem::path folder_;  // until the workers' files are attached
  sqlite3* merger_ = nullptr;
};

}  // namespace kelvanto::vault
