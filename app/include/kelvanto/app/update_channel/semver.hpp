#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::app::update_channel {

// A SemVer 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

std::optional<SemVer> parse_semver(std::string_view text);

// SemVer precedence, then build metadata identifier by identifier (numeric below alphanumeric, a
// shorter list lower, none lowest): negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kelvanto::app::update_channel
