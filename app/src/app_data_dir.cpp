/*
 * Finds the app data folder through the platform when XDG_DATA_HOME or HOME is set and not empty,
 * and otherwise under the home folder in the user's account entry.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kelvanto/app/app_setup.hpp"
#include "kelvanto/platform/data_dir.hpp"

namespace kelvanto::app {
namespace {

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::optional<std::filesystem::path> account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no size to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return value of 0 and a null `found`, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return {};
  // pw_dir points into `buffer`, so the path is copied out before that goes.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir() {
  if (set_and_not_empty("XDG_DATA_HOME") || set_and_not_empty("HOME")) return platform::app_data_dir();
  if (auto home = account_home()) return *home / ".local" / "share" / platform::kAppId;
  return std::unexpected(std::string("no home folder: HOME is not set and the user has no account entry"));
}

}  // namespace kelvanto::app
