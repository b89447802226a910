#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/app/update_channel/update_description.hpp"

namespace kelvanto::app::update_channel {

// One check against the update service with the given key: nothing offered (204), a release, or
// the message of the failure. Every release offered is reported, newer or not.
std::expected<std::optional<UpdateDescription>, std::string> build_update_check(std::string_view public_key);

struct DownloadFailure {
  bool signature = false;  // the signature did not verify under the description's key
  std::string text;
};

// The release archive, its minisign signature verified with the description's key.
std::expected<std::string, DownloadFailure> download_and_verify(const UpdateDescription& description);

// The largest archive the download accepts.
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;
// The check's metadata is a few short strings: a larger answer is refused as it arrives.
inline constexpr std::size_t kMaxMetadataBytes = std::size_t{1} << 20;

}  // namespace kelvanto::app::update_channel
