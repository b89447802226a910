#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "kelvanto/vault/error.hpp"

// Bringing the index back in line with the note files under meetings/, which other editors,
// file-sync services and backups change behind the program's back.
namespace kelvanto::vault {

class Vault;

// Every regular file named "*.md" in `folder` and below, in walk order; links are not followed.
std::expected<std::vector<std::filesystem::path>, VaultError> collect_markdown_files(
    const std::filesystem::path& folder);

// Re-reads every note whose modification time or size changed, removes the rows of notes whose
// files are gone or unreadable (with a warning), rebuilds the relational tables from the notes'
// side files, then rewrites the agent manifest. Returns the number of notes written to the index.
std::expected<std::size_t, VaultError> scan_and_index(Vault& vault);

// How many threads may parse changed notes while one writes them: at most 8 (the default), and no
// more than the processors the process may use, less the writer's. With 1 the writer parses every note
// itself, one batch after the other, as the scan once did: for measuring what the pool buys.
void set_scan_parse_threads(std::size_t threads);

// How a scan into an index without note rows writes the full-text table: on worker threads, as
// many as parse, merged into the index at the end (the default, on two processors or more and the
// SQLite release the merge was tested on), by the one writer as every other scan does,
// or for tests on the workers with the merge then refused, as an unexpected record would refuse
// it, so that the index is rebuilt from its content rows by the writer. `workers`, for tests: that
// many whatever the processors (0: as many as parse).
enum class ColdFullText { parallel, one_writer, parallel_refused };
void set_cold_full_text(ColdFullText how, std::size_t workers = 0);

}  // namespace kelvanto::vault
