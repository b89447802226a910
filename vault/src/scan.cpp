#include "kelvanto/vault/scan.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_db.hpp"
#include "kelvanto/vault/index_db_statement.hpp"
#include "kelvanto/vault/index_entry.hpp"
#include "kelvanto/vault/manifest.hpp"
#include "kelvanto/vault/note.hpp"
#include "kelvanto/vault/relations_index.hpp"
#include "kelvanto/vault/vault.hpp"
#include "scan_relations.hpp"

namespace kelvanto::vault {
namespace {

constexpr std::string_view kLogTarget = "kelvanto_vault::vault";

struct IndexedFile {
  std::string id;
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> size;
};

std::optional<std::int64_t> nullable_integer(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_int64(column);
}

std::expected<std::unordered_map<std::string, IndexedFile>, VaultError> indexed_files(VaultIndex& index) {
  auto select = Statement::prepare(index.db(), "SELECT id, rel_path, file_mtime, file_size FROM notes");
  if (!select) return std::unexpected(select.error());
  std::unordered_map<std::string, IndexedFile> files;
  while (true) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return files;
    files.emplace(std::string(select->column_text(1)),
                  IndexedFile{std::string(select->column_text(0)), nullable_integer(*select, 2),
                              nullable_integer(*select, 3)});
  }
}

bool unchanged(const IndexedFile& indexed, const FileStamp& stamp) {
  return stamp.mtime_nanos && indexed.mtime && *stamp.mtime_nanos == *indexed.mtime && indexed.size &&
         *indexed.size == stamp.size;
}

struct FirstPass {
  std::size_t written = 0;
  std::unordered_set<std::string> seen;
};

// Holds the index mutex throughout: every other index user waits for it.
std::expected<FirstPass, VaultError> index_note_files(Vault& vault,
                                                      const std::vector<std::filesystem::path>& files) {
  LockedIndex index = vault.lock_index();
  auto existing = indexed_files(*index);
  if (!existing) return std::unexpected(existing.error());

  FirstPass pass;
  for (const std::filesystem::path& path : files) {
    const std::string rel_path = vault_rel_path(vault.root(), path);
    const auto stamp = file_stamp(path);
    if (!stamp) {
      base::log::warn(kLogTarget, "skipping note we can't stat {}: {}", path.string(),
                      stamp.error().message());
      continue;
    }
    if (auto found = existing->find(rel_path); found != existing->end() && unchanged(found->second, *stamp)) {
      pass.seen.insert(found->second.id);
      continue;
    }
    auto note = read_note_file(path);
    if (!note) {
      base::log::warn(kLogTarget, "skipping unparseable note {}: {}", path.string(), note.error().message());
      continue;
    }
    pass.seen.insert(note->frontmatter.id);
    const std::string transcript = split_transcript_section(note->body).value_or(std::string());
    const NoteIndexEntry entry =
        derive_index_entry(vault.root(), path, note->frontmatter, note->body, transcript);
    // One note the index refuses (a body beyond what SQLite takes) leaves the rest to be indexed.
    if (auto written = index->upsert_note(entry); !written) {
      base::log::warn(kLogTarget, "skipping note the index refused {}: {}", path.string(),
                      written.error().message());
      continue;
    }
    ++pass.written;
  }

  auto ids = index->list_note_ids();
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    if (pass.seen.contains(id)) continue;
    if (auto deleted = index->delete_note(id); !deleted) return std::unexpected(deleted.error());
  }
  return pass;
}

}  // namespace

std::expected<std::size_t, VaultError> scan_and_index(Vault& vault) {
  const std::filesystem::path meetings = vault.root() / "meetings";
  if (!file_stamp(meetings)) {
    LockedIndex index = vault.lock_index();
    if (auto cleared = replace_relational(*index, {}); !cleared) return std::unexpected(cleared.error());
    return std::size_t{0};
  }

  auto files = collect_markdown_files(meetings);
  if (!files) return std::unexpected(files.error());
  auto pass = index_note_files(vault, *files);
  if (!pass) return std::unexpected(pass.error());

  auto extractions = collect_relational_extractions(vault, meetings);
  if (!extractions) return std::unexpected(extractions.error());
  {
    LockedIndex index = vault.lock_index();
    if (auto replaced = replace_relational(*index, *extractions); !replaced) {
      return std::unexpected(replaced.error());
    }
  }

  // Last, so the manifest's count reflects the index this scan left behind.
  if (auto written = write_agent_manifest(vault.root(), pass->seen.size()); !written) {
    base::log::warn(kLogTarget, "failed to write agent manifest: {}", written.error().message());
  }
  return pass->written;
}

}  // namespace kelvanto::vault
