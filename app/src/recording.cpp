#include "kelvanto/app/recording.hpp"

namespace kelvanto::app {

bool recording_exists(const AppState&) {
  return false;
}

std::expected<void, std::string> begin_capture(const shell::AppHandle&) {
  return std::unexpected("recording is not available in this build");
}

std::expected<void, std::string> finalize_capture(const shell::AppHandle&) {
  return std::unexpected("not capturing");
}

}  // namespace kelvanto::app
