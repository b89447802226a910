/*
 * Checks ULIDs, which hold a 48-bit millisecond time followed by 80 further bits and are written
 * as 26 base-32 characters. Parts are encoded to text, text is parsed back, and fresh ids are
 * compared with the system clock.
 */
#include "kelvanto/base/ulid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kelvanto::base {
namespace {

TEST(Ulid, EncodesTimeFirstInCrockfordBase32) {
  const std::array<std::uint8_t, 10> zeros{};
  EXPECT_EQ(Ulid::from_parts(0, zeros).to_string(), "00000000000000000000000000");
  std::array<std::uint8_t, 10> ones{};
  ones.fill(0xFF);
  // 26 characters of 5 bits could carry 130 bits, but a ULID has 128, so the first character holds
  // just 3 and cannot exceed 7.
  EXPECT_EQ(Ulid::from_parts(0xFFFF'FFFF'FFFF, ones).to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");

  const auto parsed = parse_ulid("01ARYZ6S41TSV4RRFFQ69G5FAV");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->unix_millis(), 1'469'918'176'385u);
  EXPECT_EQ(parsed->to_string(), "01ARYZ6S41TSV4RRFFQ69G5FAV");
  EXPECT_EQ(parse_ulid("01aryz6s41tsv4rrffq69g5fav"), parsed);
}

TEST(Ulid, ValidatesTextForm) {
  struct Case {
    const char* text;
    bool parses;
    bool canonical;
  };
  const Case cases[] = {
      {"01ARYZ6S41TSV4RRFFQ69G5FAV", true, true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true, true},
      {"01aryz6s41tsv4rrffq69g5fav", true, false},   // lower case reads, but is not what we write
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false, false},  // beyond 128 bits
      {"01ARYZ6S41TSV4RRFFQ69G5FA", false, false},   // 25 characters
      {"01ARYZ6S41TSV4RRFFQ69G5FAVX", false, false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAI", false, false},  // I, L, O, U are not in the alphabet
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", false, false},
      {"../../../../../../../../xx", false, false},
      {"", false, false},
  };
  // Parsing and being canonical are checked apart, because lower case parses to the same id yet is
  // not the written form.
  for (const auto& [text, parses, canonical] : cases) {
    EXPECT_EQ(parse_ulid(text).has_value(), parses) << text;
    EXPECT_EQ(is_canonical_ulid(text), canonical) << text;
  }
  // The length is judged before the characters: "short" contains an o, which is outside the
  // alphabet, yet the length error is reported.
  EXPECT_EQ(parse_ulid("short").error(), UlidError::invalid_length);
  EXPECT_EQ(parse_ulid("01ARYZ6S41TSV4RRFFQ69G5FA-").error(), UlidError::invalid_char);
  // The explicit length makes the zero byte the 26th character, so the length is right and the
  // character itself must be refused.
  EXPECT_EQ(is_canonical_ulid(std::string_view("01ARYZ6S41TSV4RRFFQ69G5FA\0", 26)), false);
}

TEST(Ulid, GeneratedIdsAreCanonicalUniqueAndCurrent) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Ulid id = generate_ulid();
    const std::string text = id.to_string();
    EXPECT_TRUE(is_canonical_ulid(text)) << text;
    // The set drops duplicates, so a final size of 1000 proves that no two ids were equal.
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  const std::uint64_t id_ms = generate_ulid().unix_millis();
  // One second of slack either way allows for the time between the two clock readings. The slack
  // is added, never subtracted, so the unsigned values cannot wrap below zero.
  EXPECT_LE(id_ms, now_ms + 1000);
  EXPECT_GE(id_ms + 1000, now_ms);
}

}  // namespace
}  // namespace kelvanto::base
