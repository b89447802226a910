#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::app::update_channel {

// The platform names this build asks the service for, and the archive every release carries.
inline constexpr std::string_view kUpdateTarget = "linux";
inline constexpr std::string_view kUpdateArch = "x86_64";
inline constexpr std::string_view kArchiveName = "Kelvanto-update.app.tar.gz";
inline constexpr std::chrono::seconds kUpdateTimeout{30};

// A date and time as the metadata wrote it, offset kept (nothing converted to UTC).
struct OffsetDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::string fraction;    // the fraction digits as written, possibly empty
  int offset_seconds = 0;  // east of UTC positive
};

// A release as the update check reports it, before the program's own validation.
struct UpdateDescription {
  std::string installed_version;
  std::string version;
  std::string target;
  std::string artifact_url;  // the metadata's `url` text as received
  std::string signature;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> date;
  nlohmann::json raw_metadata;
  // What the download needs: the key the check was made with and the bound on the request.
  std::string public_key;
  std::chrono::seconds timeout = kUpdateTimeout;
};

// A release that passed validation.
struct VerifiedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> published_at;

  friend bool operator==(const VerifiedUpdate&, const VerifiedUpdate&) = default;
};

// "2025-03-04 9:30:00.25 +02:00:00".
std::string format_published_at(const OffsetDateTime& date);

// Parses an RFC 3339 date and time keeping its offset; nothing on any fault.
std::optional<OffsetDateTime> parse_offset_date_time(std::string_view text);

// True when the two descriptions name the same release byte for byte, metadata compared as values.
bool same_update(const UpdateDescription& a, const UpdateDescription& b);

}  // namespace kelvanto::app::update_channel
