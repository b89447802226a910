/*
 * Stores commands in buckets by name length and finds one by comparing only names of equal length.
 * add checks the length, the body and uniqueness before it stores anything. Results of find point
 * into a bucket that a later add may move, so the table should be filled before such pointers are
 * kept.
 */
#include "kelvanto/app/command_table.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace kelvanto::app {
namespace {

template <class Word>
Word load(const char* bytes) {
  Word word;
  // The bytes may not be aligned for Word, so they are copied instead of read through a cast
  // pointer.
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Equal lengths assumed: eight bytes at a time, then the tail by smaller words.
bool same_bytes(const char* a, const char* b, std::size_t length) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
  }
  if (i + 4 <= length) {
    if (load<std::uint32_t>(a + i) != load<std::uint32_t>(b + i)) return false;
    i += 4;
  }
  if (i + 2 <= length) {
    if (load<std::uint16_t>(a + i) != load<std::uint16_t>(b + i)) return false;
    i += 2;
  }
  // At most one byte is left by now. A name of 15 bytes is compared as 8, 4, 2 and this last one.
  return i == length || a[i] == b[i];
}

}  // namespace

std::expected<void, std::string> CommandTable::add(CommandSpec spec) {
  const auto length = spec.name.size();
  // Also keeps the index into by_length_ within the range the table serves.
  if (length < kMinNameLength || length > kMaxNameLength) {
    return std::unexpected(fmt::format("command name {} is not 8 to 33 bytes long", spec.name));
  }
  if (spec.body == nullptr && spec.valued_body == nullptr && spec.text_body == nullptr)
    return std::unexpected(fmt::format("command {} has no body", spec.name));
  if (find(spec.name) != nullptr)
    return std::unexpected(fmt::format("command {} is already registered", spec.name));
  by_length_[length].push_back(spec);
  return {};
}

const CommandSpec* CommandTable::find(std::string_view name) const noexcept {
  const auto length = name.size();
  // Names come from callers here, so lengths outside the range, zero included, must be turned away
  // before they are used as an index.
  if (length < kMinNameLength || length > kMaxNameLength) return nullptr;
  for (const auto& spec : by_length_[length]) {
    if (same_bytes(spec.name.data(), name.data(), length)) return &spec;
  }
  return nullptr;
}

std::size_t CommandTable::size() const noexcept {
  std::size_t count = 0;
  for (const auto& bucket : by_length_) count += bucket.size();
  return count;
}

}  // namespace kelvanto::app
