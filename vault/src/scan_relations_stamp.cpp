/*
 * Builds, reads and writes a SHA-256 digest that shows whether the relational tables still fit the
 * files they came from. The index is locked only while the transcript paths and the row counts are
 * read. After that the files on disk are stamped, one line of text is made for each note, and the
 * sorted lines are hashed together with the counts.
 */
#include "scan_relations_stamp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/sha256.hpp"
#include "kelvanto/vault/beside_note.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/relations.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "kelvanto_vault::vault";

fs::path stamp_path(const Vault& vault) {
  return vault.index_path().parent_path() / "relations.stamp";
}

// A file without a stamp gives "-", so it differs from an empty file. A 120-byte file whose time
// is unknown gives "-1:120".
std::string stamp_text(const std::optional<FileStamp>& stamp) {
  if (!stamp) return "-";
  return fmt::format("{}:{}", stamp->mtime_nanos.value_or(-1), stamp->size);
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return *stamp;
}

}  // namespace

std::expected<std::string, VaultError> relations_stamp(
    Vault& vault, std::span<const fs::path> notes,
    const std::unordered_map<std::string, FileStamp>& note_stamps) {
  std::unordered_map<std::string, std::string> transcripts;
  std::string counts;
  {
    // The lock ends with this block, so the index is free while the files are stamped below.
    LockedIndex index = vault.lock_index();
    auto select = Statement::prepare(
        index->db(), "SELECT rel_path, transcript_rel FROM notes WHERE transcript_rel IS NOT NULL");
    if (!select) return std::unexpected(select.error());
    while (true) {
      auto row = select->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      transcripts.emplace(std::string(select->column_text(0)), std::string(select->column_text(1)));
    }
    // The counts reveal tables that were emptied or lost rows while the files stayed as they were.
    // With 3 entities, 5 facts and 2 relations the text is "3 5 2".
    auto count =
        Statement::prepare(index->db(),
                           "SELECT (SELECT count(*) FROM relational_entities), (SELECT count(*) FROM "
                           "relational_facts), (SELECT count(*) FROM relational_relations)");
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      counts =
          fmt::format("{} {} {}", count->column_int64(0), count->column_int64(1), count->column_int64(2));
    }
  }

  std::vector<std::string> lines;
  lines.reserve(notes.size());
  for (const fs::path& note : notes) {
    const std::string rel_path = vault_rel_path(vault.root(), note);
    const auto known = note_stamps.find(rel_path);
    // The line holds the path, the note's stamp and the side file's stamp, then the transcript's
    // if the row names one, as in "a.md 17:120 18:40 19:900".
    std::string line = rel_path + " " +
                       stamp_text(known == note_stamps.end() ? std::nullopt : std::optional(known->second)) +
                       " " + stamp_text(stamp_of(relations_side_file(note)));
    if (const auto transcript = transcripts.find(rel_path); transcript != transcripts.end()) {
      line += " " + stamp_text(stamp_of(resolve_beside_note(vault.root(), rel_path, transcript->second)));
    }
    lines.push_back(std::move(line));
  }
  // Sorting makes the digest independent of the order of `notes`.
  std::sort(lines.begin(), lines.end());
  std::string text = counts + "\n";
  for (const std::string& line : lines) text += line + "\n";
  return base::sha256_hex(text);
}

std::string read_relations_stamp(const Vault& vault) {
  // The digest has 64 characters, well under the limit. A failed read gives an empty string, which
  // equals no digest.
  auto text = base::read_whole_file(stamp_path(vault), 256);
  return text ? *text : std::string();
}

void write_relations_stamp(const Vault& vault, std::string_view stamp) {
  if (auto written = base::write_file_atomically(stamp_path(vault), stamp); !written) {
    base::log::debug(kLogTarget, "could not keep the relations stamp: {}", written.error().message());
  }
}

}  // namespace kelvanto::vault
