/*
 * Declares a streaming hasher that can be fed in pieces of any size and read at any point without
 * ending the stream.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvanto::voiceid {

// SipHash-c-d over a byte stream (little-endian words).
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);
  void write(const void* data, std::size_t size);
  void write_u32(std::uint32_t value);
  void write_u64(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void round();
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  int c_;
  int d_;
  // Holds the pending bytes, lowest first; between calls there are fewer than eight.
  std::uint64_t tail_ = 0;
  unsigned tail_bytes_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace kelvanto::voiceid
