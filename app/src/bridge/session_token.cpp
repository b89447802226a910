/*
 * Makes a 64-character lowercase hex token from 32 kernel-random bytes, and compares a presented
 * token with the expected one.
 */
#include "kelvanto/app/bridge/session_token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kelvanto::app {

std::string new_session_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  // `getrandom` may deliver fewer bytes than asked, so each pass requests the rest at the current
  // offset.
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without kernel randomness the bridge cannot be protected; refuse to run it.
      std::perror("getrandom");
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // High nibble first: byte 0x3a gives "3a".
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

bool same_token(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences are gathered without an early exit, so the time taken does not tell where the
    // first mismatch is.
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace kelvanto::app
