#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvanto/platform/unique_fd.hpp"

namespace kelvanto::app {

// One desktop program per data folder: an exclusive lock on "<data folder>/instance.lock", held
// while the program runs, whose file names the holder ("pid 123", then ", bridge <address>").
// The window build's second launch never gets this far (the desktop hands it to the first
// window); a headless one, or one whose window belongs to another session, is refused here.
class InstanceLock {
 public:
  // The lock, or why it is not ours: "another instance of kelvanto runs on the data folder <dir>
  // (pid 123, bridge http://127.0.0.1:4000)".
  static std::expected<InstanceLock, std::string> acquire(const std::filesystem::path& data_dir);

  // Adds the bridge's address (without its token) to what the file says of this program.
  void record_bridge(std::string_view url);

 private:
  explicit InstanceLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  void write_holder(std::string_view text);

  platform::UniqueFd fd_;
};

}  // namespace kelvanto::app
