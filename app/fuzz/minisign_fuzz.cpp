// A public key, a signature and a message (split at the first two NUL bytes) through the
// minisign verifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelvanto/app/update_channel/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  (void)kelvanto::app::update_channel::verify_minisign(
      input.substr(0, first), input.substr(first + 1, second - first - 1), input.substr(second + 1));
  return 0;
}
