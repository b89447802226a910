/*
 * Computes SipHash incrementally and uses it to derive a 64-bit hash from audio samples and a
 * seed. Writes collect bytes in tail_ until eight are ready, then compress mixes that word into
 * the four state words; finish adds the last partial word and the length. Only the byte sequence
 * matters, not how it is split between writes.
 */
#include "siphash.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "kelvanto/voiceid/embedder.hpp"

namespace kelvanto::voiceid {

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_(compression_rounds),
      d_(finalization_rounds) {}

void SipHasher::round() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13) ^ v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16) ^ v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21) ^ v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17) ^ v2_;
  v2_ = std::rotl(v2_, 32);
}

void SipHasher::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) round();
  v0_ ^= m;
}

void SipHasher::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  length_ += size;
  while (size > 0) {
    tail_ |= static_cast<std::uint64_t>(*bytes++) << (8 * tail_bytes_);
    --size;
    if (++tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
  }
}

void SipHasher::write_u32(std::uint32_t value) {
  // At these offsets the word fits into the tail whole, with the same result as its four bytes
  // written lowest first.
  if (tail_bytes_ == 0 || tail_bytes_ == 4) {
    // Fast path for aligned four-byte words.
    tail_ |= static_cast<std::uint64_t>(value) << (8 * tail_bytes_);
    length_ += 4;
    tail_bytes_ += 4;
    if (tail_bytes_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_bytes_ = 0;
    }
    return;
  }
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, 4);
}

void SipHasher::write_u64(std::uint64_t value) {
  unsigned char bytes[8];
  // Shifts fix the byte order, so the hash does not depend on the host's.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  write(bytes, 8);
}

std::uint64_t SipHasher::finish() const {
  // Finalizing a copy leaves the hasher itself unchanged, so more data can follow.
  SipHasher copy = *this;
  // At most seven bytes are pending, so the top byte is free for the length modulo 256.
  const std::uint64_t last = copy.tail_ | (static_cast<std::uint64_t>(copy.length_ & 0xff) << 56);
  copy.compress(last);
  copy.v2_ ^= 0xff;
  for (int i = 0; i < copy.d_; ++i) copy.round();
  return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
}

std::uint64_t sample_content_hash(std::span<const float> samples, std::uint64_t seed) {
  SipHasher hasher(0, 0, 1, 3);
  hasher.write_u64(seed);
  hasher.write_u64(samples.size());
  // Bit patterns are hashed, so 0.0 and -0.0 differ. The two eight-byte writes above leave the
  // tail empty, so each sample takes the fast path.
  for (const float sample : samples) hasher.write_u32(std::bit_cast<std::uint32_t>(sample));
  return hasher.finish();
}

}  // namespace kelvanto::voiceid
