/*
 * Finds the user's data folder and creates folders that only their owner may enter. app_data_dir
 * prefers XDG_DATA_HOME and otherwise builds on home_dir, which prefers HOME and falls back to the
 * account entry. A variable that is set but empty counts as unset throughout.
 */
#include "kelvanto/platform/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kelvanto::platform {

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::filesystem::path> account_home() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int err = 0;
  // Entries from network directories can outgrow the hint.
  while ((err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20)) {
    // Doubling ends at 1 MiB: from 16384 that is six steps. If the entry still does not fit,
    // ERANGE is left in err and no home is returned.
    buffer.resize(buffer.size() * 2);
  }
  if (err != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  // pw_dir points into the local buffer, so the text has to be copied into a path before
  // returning.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::string_view message(DataDirError error) {
  switch (error) {
    case DataDirError::no_home_folder:
      return "no home folder: HOME is not set and the user has no account entry";
  }
  return "";
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home);
  return account_home();
}

std::expected<std::filesystem::path, DataDirError> app_data_dir(std::string_view app_id) {
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(xdg) / app_id;
  auto home = home_dir();
  if (!home) return std::unexpected(DataDirError::no_home_folder);
  return *home / ".local" / "share" / app_id;
}

std::expected<void, base::IoError> create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Creates the parents first: "/a/b" tries "/", "/a", then "/a/b". Folders that already exist
  // keep their mode; 0700 applies to the new ones.
  for (const auto& component : dir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(base::IoError::from_errno(errno));
  }
  // mkdir reports EEXIST for a plain file too, so the final path is checked to be a folder.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(base::IoError::from_errno(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(base::IoError::from_errno(ENOTDIR));
  return {};
}

}  // namespace kelvanto::platform
