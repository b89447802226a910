/*
 * Makes, writes and reads ULIDs: 16 bytes holding a 48-bit millisecond time followed by 80 random
 * bits. generate_ulid joins the system clock and kernel random bytes through from_parts; to_string
 * and parse_ulid convert between those bytes and 26 base-32 characters by way of one 128-bit
 * integer. With the time first and in big-endian order, both bytes and text sort by creation
 * millisecond.
 */
#include "kelvanto/base/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kelvanto::base {
namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kTextLength = 26;

// Value of a Crockford character, or -1. Lower case reads as upper case.
int decode_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The index in kAlphabet is the value: 'a' becomes 'A' and gives 10, while I, L, O and U are not
  // in it and give -1.
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // asks for the rest.
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a random source no identifier can be trusted to be unique.
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string_view message(UlidError error) {
  return error == UlidError::invalid_length ? "invalid length" : "invalid character";
}

Ulid Ulid::from_parts(std::uint64_t unix_millis, std::span<const std::uint8_t, 10> random) {
  Ulid id;
  // Shifts run from 40 down to 0, so the highest byte comes first; time bits above the 48th are
  // dropped.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) id.bytes[6 + i] = random[i];
  return id;
}

std::uint64_t Ulid::unix_millis() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

std::string Ulid::to_string() const {
  // 130 bits of text for 128 bits of value: the first character holds only the top 3 bits.
  std::string out(kTextLength, '0');
  Uint128 value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  for (std::size_t i = kTextLength; i-- > 0;) {
    out[i] = kAlphabet[static_cast<std::size_t>(value & 31)];
    value >>= 5;
  }
  return out;
}

std::expected<Ulid, UlidError> parse_ulid(std::string_view text) {
  if (text.size() != kTextLength) return std::unexpected(UlidError::invalid_length);
  Uint128 value = 0;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    const int digit = decode_char(text[i]);
    // The first character sits at bit 125, so 7 is the largest digit that fits in 128 bits; an 8
    // would need bit 128.
    if (digit < 0 || (i == 0 && digit > 7)) return std::unexpected(UlidError::invalid_char);
    value = (value << 5) | static_cast<unsigned>(digit);
  }
  Ulid id;
  for (std::size_t i = id.bytes.size(); i-- > 0;) {
    id.bytes[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return id;
}

// Stricter than parse_ulid: lower case, which that function accepts, fails here, so a passing text
// is what to_string would write.
bool is_canonical_ulid(std::string_view text) {
  if (text.size() != kTextLength || text[0] < '0' || text[0] > '7') return false;
  for (const char c : text) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Ulid generate_ulid() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::array<std::uint8_t, 10> random{};
  fill_random(random);
  return Ulid::from_parts(static_cast<std::uint64_t>(ms), random);
}

std::string new_ulid_string() {
  return generate_ulid().to_string();
}

}  // namespace kelvanto::base
