#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Files kept beside a note (its recording, transcript and side files) are named in the note's
// header relative to the note's folder. These turn such a name into a path under the vault.
namespace kelvanto::vault {

// The pure join: <root>/<folder of note_rel_path>/<name>, one leading "./" of the name dropped.
// An absolute name replaces the folder; nothing on disk is looked at.
std::filesystem::path resolve_beside_note(const std::filesystem::path& root, std::string_view note_rel_path,
                                          std::string_view name);

// The same path, kept only when it stays inside the vault: normalised, links resolved as far as
// they exist, and compared with the canonical root component by component. Nothing for a name
// that is absolute, climbs out with "..", or reaches out through a link, and for a root that
// cannot be resolved.
std::optional<std::filesystem::path> resolve_beside_note_checked(const std::filesystem::path& root,
                                                                 std::string_view note_rel_path,
                                                                 std::string_view name);

// `path` lies strictly below `folder`, comparing whole components.
bool path_is_below(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kelvanto::vault
