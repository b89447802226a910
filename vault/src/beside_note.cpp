/*
 * Resolves a name given relative to a note into a path in that note's folder. The plain resolver
 * only joins paths, while the checked one also requires the result to lie below the root, first
 * lexically and then with symlinks followed.
 */
#include "kelvanto/vault/beside_note.hpp"

#include <algorithm>
#include <system_error>

namespace kelvanto::vault {

namespace fs = std::filesystem;

fs::path resolve_beside_note(const fs::path& root, std::string_view note_rel_path, std::string_view name) {
  const fs::path note = root / fs::path(note_rel_path);
  // A bare root (or prefix) has no parent: names then resolve against the root itself.
  const fs::path folder = note.relative_path().empty() ? root : note.parent_path();
  if (name.size() > 1 && name.starts_with("./")) name.remove_prefix(2);
  return folder / fs::path(name);
}

bool path_is_below(const fs::path& path, const fs::path& folder) {
  // Compares whole components, so /a/bc is not below /a/b. A path equal to the folder is not below
  // it either.
  auto [folder_end, path_it] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing separator of the folder shows up as an empty last component.
  if (folder_end != folder.end() && folder_end->empty() && std::next(folder_end) == folder.end())
    folder_end = folder.end();
  return folder_end == folder.end() && path_it != path.end();
}

std::optional<fs::path> resolve_beside_note_checked(const fs::path& root, std::string_view note_rel_path,
                                                    std::string_view name) {
  if (fs::path(name).is_absolute() || fs::path(note_rel_path).is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  // Folding .. first means that for root /v and note x/n.md the name ../../f becomes /f and is
  // refused before it is looked up on disk.
  const fs::path joined = resolve_beside_note(canonical_root, note_rel_path, name).lexically_normal();
  if (!path_is_below(joined, canonical_root)) return std::nullopt;
  // Follows symlinks in the part that exists, so the target may be missing; the second test
  // catches a link that leads out.
  const fs::path resolved = fs::weakly_canonical(joined, error);
  if (error || !path_is_below(resolved, canonical_root)) return std::nullopt;
  return resolved;
}

}  // namespace kelvanto::vault
