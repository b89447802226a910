#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/vault.hpp"
#include "kelvanto/vault/vault_layout.hpp"

namespace kelvanto::vault {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kelvanto_vault::vault";

VaultError io_error(std::error_code error) {
  return VaultError::io(base::IoError{error});
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end() && path_it != path.end();
}

struct NotePaths {
  fs::path file;
  fs::path side_folder;
};

// Where the index row says the note lives, resolved through any links in its folders. Nothing when
// that place is not strictly inside the vault, or when the side folder would be one of the vault's
// own folders: an index row is derived data and may have been written by anyone.
std::optional<NotePaths> resolve_inside(const fs::path& root, std::string_view rel_path) {
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  const fs::path stored(rel_path);
  const fs::path candidate = (stored.is_absolute() ? stored : root / stored).lexically_normal();
  if (!candidate.has_filename() || candidate.filename() == "..") return std::nullopt;
  const fs::path folder = fs::weakly_canonical(candidate.parent_path(), error);
  if (error) return std::nullopt;

  NotePaths paths{folder / candidate.filename(), folder / candidate.filename()};
  paths.side_folder.replace_extension();
  if (!is_within(paths.file, canonical_root) || !is_within(paths.side_folder, canonical_root))
    return std::nullopt;
  const std::array skeleton{kelvanto_dir(canonical_root), captures_dir(canonical_root),
                            meetings_dir(canonical_root), canonical_root / kContactsDirName};
  for (const fs::path& own : skeleton) {
    if (paths.side_folder == own) return std::nullopt;
  }
  return paths;
}

std::expected<void, VaultError> remove_note_files(const NotePaths& paths) {
  std::error_code error;
  // A side folder that is a link is removed as a link; its target is never entered.
  const fs::file_status side = fs::symlink_status(paths.side_folder, error);
  error.clear();  // a missing side folder is fine
  if (fs::is_directory(side)) {
    fs::remove_all(paths.side_folder, error);
  } else if (fs::is_symlink(side) && fs::is_directory(paths.side_folder, error)) {
    fs::remove(paths.side_folder, error);
  }
  if (error) return std::unexpected(io_error(error));
  if (fs::symlink_status(paths.file, error).type() != fs::file_type::not_found) {
    fs::remove(paths.file, error);
    if (error) return std::unexpected(io_error(error));
  }
  return {};
}

}  // namespace

std::expected<void, VaultError> Vault::delete_note(std::string_view note_id) {
  const std::shared_ptr<NoteLock> lock = note_lock(note_id);
  std::lock_guard edit(*lock);

  auto row = lock_index()->get_note(note_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(VaultError::note_not_found(note_id));

  if (const std::optional<NotePaths> paths = resolve_inside(root_, (*row)->rel_path)) {
    if (auto removed = remove_note_files(*paths); !removed) return removed;
  } else {
    base::log::warn(kTarget, "not removing files of note {}: {} is outside the vault", note_id,
                    (*row)->rel_path);
  }
  return lock_index()->delete_note(note_id);
}

}  // namespace kelvanto::vault
