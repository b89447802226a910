#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvanto::app::update_channel {

// The build's update settings. Tests replace each with its KELVANTO_TEST_… variable, which wins
// even when empty.
std::string update_host();

struct SigningKeys {
  std::string current;
  std::string next;
};
// Both keys, or the message of the first one that is blank.
std::expected<SigningKeys, std::string> update_signing_keys();

// Extra trust anchors for the loopback test service; verification stays on.
std::optional<std::filesystem::path> update_ca_file();

// Faults tests inject into an installation.
struct UpdateFaults {
  bool post_install_check = false;
  bool swap_back = false;
};
UpdateFaults update_faults();

}  // namespace kelvanto::app::update_channel
