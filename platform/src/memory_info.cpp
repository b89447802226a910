/*
 * Reports the machine's total memory in bytes, letting an environment variable replace the real
 * figure for tests, and returns 0 when the system call fails.
 */
#include "kelvanto/platform/memory_info.hpp"

#include <sys/sysinfo.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace kelvanto::platform {
namespace {

std::optional<std::uint64_t> test_override() {
  const char* text = std::getenv(kTestTotalMemoryVariable);
  if (!text) return std::nullopt;
  const std::string_view value(text);
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  // The whole text must be one decimal number that fits 64 bits: "4096" is taken, while "4096k",
  // "-1" or an empty value falls back to the real figure.
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::uint64_t total_memory_bytes() {
  if (const auto bytes = test_override()) return *bytes;
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts blocks of mem_unit bytes, so a unit of 4096 and a count of 1000 give 4096000;
  // a unit of 0 is read as plain bytes.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

}  // namespace kelvanto::platform
