/*
 * Checks SHA-256 against known digests, and that hashing in pieces agrees with hashing in one
 * call.
 */
#include "kelvanto/base/sha256.hpp"

#include <gtest/gtest.h>

namespace kelvanto::base {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // The 56-byte input matters for padding: with the marker byte and the 8-byte length it needs 65
  // bytes, which spills into a second 64-byte block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, hex] : cases) {
    EXPECT_EQ(sha256_hex(input), hex) << input.substr(0, 20);
  }
}

TEST(Sha256, StreamingEqualsOneShot) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  // Feeding single bytes forces the hasher to keep a partly filled block between calls.
  for (char c : text) hasher.update(std::string_view(&c, 1));
  EXPECT_EQ(hasher.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  const std::uint8_t bytes[] = {0x00, 0xff, 0x10};
  // The explicit length is needed because the data starts with a zero byte, where a C string would
  // end.
  EXPECT_EQ(Sha256().update(std::span(bytes)).finish(), sha256(std::string_view("\0\xff\x10", 3)));
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5C};
  EXPECT_EQ(to_hex(bytes), "000aff5c");
}

}  // namespace
}  // namespace kelvanto::base
