/*
 * Resolves where updates come from and which signing keys check them, with environment variables
 * taking precedence over the values in the build settings. The functions share no state and read
 * the environment on every call, so a changed variable takes effect at the next call.
 */
#include "kelvanto/app/update_channel/update_settings.hpp"

#include <cstdlib>
#include <string_view>

#include "update_build_settings.hpp"

namespace kelvanto::app::update_channel {
namespace {

// A variable that is set wins whatever it holds. A whitespace-only key therefore replaces the
// built one and is then reported as missing by update_signing_keys.
std::string setting(const char* test_variable, const char* built) {
  if (const char* value = std::getenv(test_variable)) return value;
  return built;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::string update_host() {
  return setting("KELVANTO_TEST_UPDATE_HOST", build::kUpdateHost);
}

std::expected<SigningKeys, std::string> update_signing_keys() {
  SigningKeys keys{setting("KELVANTO_TEST_UPDATE_KEY", build::kUpdateKey),
                   setting("KELVANTO_TEST_UPDATE_NEXT_KEY", build::kUpdateNextKey)};
  if (blank(keys.current))
    return std::unexpected(
        std::string("Updates are unavailable in this build (current signing key missing)."));
  if (blank(keys.next))
    return std::unexpected(std::string("Updates are unavailable in this build (next signing key missing)."));
  return keys;
}

std::optional<std::filesystem::path> update_ca_file() {
  if (const char* file = std::getenv("KELVANTO_TEST_CA_FILE"); file && *file)
    return std::filesystem::path(file);
  return std::nullopt;
}

// The whole string must match: "post_install_check" gives {true, false},
// "post_install_check,swap_back" gives {true, true}, and "swap_back" alone gives {false, false}.
UpdateFaults update_faults() {
  const char* value = std::getenv("KELVANTO_TEST_UPDATE_FAULT");
  const std::string_view faults = value ? value : "";
  return {faults == "post_install_check" || faults == "post_install_check,swap_back",
          faults == "post_install_check,swap_back"};
}

}  // namespace kelvanto::app::update_channel
