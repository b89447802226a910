#include "kelvanto/vault/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::size_t kBesideRescanExtraRows = 64;

bool note_file_exists(const Vault& vault, const NoteRow& row) {
  std::error_code error;
  return std::filesystem::symlink_status(vault.root() / row.rel_path, error).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

std::expected<std::vector<NoteRow>, VaultError> VaultIndex::search(Vault& vault, std::string_view query,
                                                                   std::size_t limit) {
  // A search costs time with every term and holds the index, which writers wait for, throughout:
  // an outsized query is refused before anything is locked.
  if (query.size() > kMaxSearchQueryBytes) {
    return std::unexpected(VaultError::search_query_too_long(
        fmt::format("{} bytes, at most {} are searched", query.size(), kMaxSearchQueryBytes)));
  }
  const std::string expression = fts_match_expression(query);
  if (expression.empty()) return std::vector<NoteRow>();
  if (const auto terms = search_term_count(expression); terms > kMaxSearchTerms) {
    return std::unexpected(VaultError::search_query_too_long(
        fmt::format("{} words, at most {} are searched", terms, kMaxSearchTerms)));
  }
  // Beside the start-up rescan the rows are the index as the last program left it, as far as the
  // rescan has brought them: a note whose file has gone since is one the rescan has yet to remove,
  // and is left out. A few more rows are read so that such notes do not shorten the answer.
  std::optional<LockedIndex> beside_rescan = vault.lock_search_beside_rescan();
  LockedIndex index = beside_rescan ? std::move(*beside_rescan) : vault.lock_index_for_search();
  const std::size_t wanted =
      beside_rescan ? limit + std::min<std::size_t>(limit, kBesideRescanExtraRows) : limit;

  static constexpr std::string_view sql =
      "SELECT n.id, n.title, n.started_at, n.duration_seconds,\n"
      "n.rel_path, n.audio_rel, n.transcript_rel, n.summary_line, n.participants_json, n.tags_json,\n"
      "n.speaker_count, n.participants_attribution_json, n.processing_status\n"
      "FROM notes_fts f\n"
      "JOIN notes n ON n.rowid = f.rowid\n"
      "WHERE notes_fts MATCH ?1 AND rank MATCH 'kelvanto_rank()'\n"
      "ORDER BY rank\n"
      "LIMIT ?2";
  // Prepared once per connection; FTS5 still prepares its own ranking query on every run.
  auto cached = index->cached(sql);
  if (!cached) return std::unexpected(cached.error());
  Statement& statement = **cached;
  if (auto bound = statement.bind_text(1, std::string_view(expression)); !bound) {
    return std::unexpected(bound.error());
  }
  const auto capped = static_cast<std::int64_t>(std::min<std::size_t>(wanted, INT64_MAX));
  if (auto bound = statement.bind_int64(2, capped); !bound) return std::unexpected(bound.error());
  std::vector<NoteRow> rows;
  while (true) {
    auto step = statement.step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return rows;
    auto row = NoteRow::from_row(statement);
    if (!row) return std::unexpected(row.error());
    if (beside_rescan && (rows.size() == limit || !note_file_exists(vault, *row))) continue;
    rows.push_back(std::move(*row));
  }
}

}  // namespace kelvanto::vault
