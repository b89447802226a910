#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

// Replaces an agent tool's configuration file in one rename, keeping a one-time backup of the file
// as it was before Kelvanto first changed it ("<file>.kelvanto-bak") and the old file's
// permission bits. The temporary sibling ".<file>.kelvanto.tmp" is never written through a link;
// a link at the path itself is replaced by a regular file and its target left alone. Rewrites of
// one path inside this program take turns.
namespace kelvanto::app::agent_connect {

std::expected<void, std::string> safe_rewrite_config_file(const std::filesystem::path& path,
                                                          std::string_view content);

}  // namespace kelvanto::app::agent_connect
