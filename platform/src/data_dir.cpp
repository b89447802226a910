#include "kelvanto/platform/data_dir.hpp"

#include <cstdlib>

namespace kelvanto::platform {

std::filesystem::path app_data_dir(std::string_view app_id) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::filesystem::path(xdg) / app_id;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share" / app_id;
}

}  // namespace kelvanto::platform
