#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kelvanto/base/sha256.hpp"

// The framing shared by the pipeline's content keys: little-endian integers, labels as a zero
// byte and their text, a file as its length and bytes.
namespace kelvanto::app::pipeline {

void hash_u32(base::Sha256& hash, std::uint32_t value);
void hash_u64(base::Sha256& hash, std::uint64_t value);
void hash_i64(base::Sha256& hash, std::int64_t value);
void hash_label(base::Sha256& hash, std::string_view label);
// The text's byte length, then its bytes.
void hash_sized(base::Sha256& hash, std::string_view text);
// The file's length, then its bytes, read in blocks. False when it cannot be read whole (or its
// length changed while it was read); the hash is then unusable.
bool hash_file(base::Sha256& hash, const std::filesystem::path& path);

}  // namespace kelvanto::app::pipeline
