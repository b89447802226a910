#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvanto::app::update_channel {

inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxArchiveEntries = 200'000;

// Unpacks a gzip-compressed tar release held in memory into `staging`, which must exist: only
// regular files and folders under one "Kelvanto.app" root; nothing lands outside `staging`.
std::expected<void, std::string> unpack_update_archive(std::string_view archive,
                                                       const std::filesystem::path& staging);

}  // namespace kelvanto::app::update_channel
