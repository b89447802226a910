#include "kelvanto/platform/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace kelvanto::platform {

std::filesystem::path app_data_dir(std::string_view app_id) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / app_id;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share" / app_id;
}

std::expected<void, base::IoError> create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(base::IoError::from_errno(errno));
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(base::IoError::from_errno(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(base::IoError::from_errno(ENOTDIR));
  return {};
}

}  // namespace kelvanto::platform
