/*
 * Feeds numbers, labels, strings and whole files into a running SHA-256 in a fixed byte form, so
 * that a key can be compared between runs and machines. Numbers go in little-endian, and strings
 * and files follow their 64-bit length. The digest depends on call order, so callers must add the
 * same parts in the same sequence.
 */
#include "kelvanto/app/pipeline/content_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "kelvanto/base/file_read.hpp"

namespace kelvanto::app::pipeline {
namespace {

template <class Int>
void hash_le(base::Sha256& hash, Int value) {
  std::array<std::uint8_t, sizeof(Int)> bytes;
  // Shifting is done on the unsigned type: 0x01020304 gives bytes 04 03 02 01, and a signed -1
  // gives all FF.
  auto bits = static_cast<std::make_unsigned_t<Int>>(value);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(bits & 0xFF);
    bits = static_cast<decltype(bits)>(bits >> 8);
  }
  hash.update(bytes);
}

// Closes the descriptor on every return path; copying is disabled because two owners would close
// it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void hash_u32(base::Sha256& hash, std::uint32_t value) {
  hash_le(hash, value);
}
void hash_u64(base::Sha256& hash, std::uint64_t value) {
  hash_le(hash, value);
}
void hash_i64(base::Sha256& hash, std::int64_t value) {
  hash_le(hash, value);
}

void hash_label(base::Sha256& hash, std::string_view label) {
  const std::array<std::uint8_t, 1> zero{0};
  hash.update(zero);
  hash.update(label);
}

void hash_sized(base::Sha256& hash, std::string_view text) {
  // The length keeps neighbours apart: "ab" then "c" hashes differently from "a" then "bc".
  hash_u64(hash, text.size());
  hash.update(text);
}

// On false the hash may already hold part of the file, so the caller must discard it.
bool hash_file(base::Sha256& hash, const std::filesystem::path& path) {
  const auto opened = base::open_regular_file(path);
  if (!opened) return false;
  const Fd fd(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // The length is hashed before the content, so a file that grows or shrinks during reading is
  // refused.
  hash_u64(hash, length);
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t seen = 0;
  for (;;) {
    const auto got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    seen += static_cast<std::uint64_t>(got);
    if (seen > length) return false;
    hash.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(got)));
  }
  return seen == length;
}

}  // namespace kelvanto::app::pipeline
