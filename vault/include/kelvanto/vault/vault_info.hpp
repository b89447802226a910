#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"

// The vault's identity file, .kelvanto/vault.json.
namespace kelvanto::vault {

// The highest vault schema this build reads.
inline constexpr std::uint32_t kVaultSchemaVersion = 1;

struct VaultInfo {
  std::string vault_id;  // a ULID; names the vault's index folder
  std::uint32_t schema_version = kVaultSchemaVersion;
  base::UtcInstant created_at;

  friend bool operator==(const VaultInfo&, const VaultInfo&) = default;
};

// Pretty JSON, keys `vault_id`, `schema_version`, `created_at`, no final newline.
std::string render_vault_info(const VaultInfo& info);
// All three keys required, repeats refused, other keys ignored. The id must be a ULID, since it
// becomes a folder name. Failures are `Json`.
std::expected<VaultInfo, VaultError> parse_vault_info(std::string_view text);

// Reads vault.json, or, only when it does not exist, creates it exclusively with a new identity
// (so a file that merely failed to open is never replaced). Refuses a schema above ours.
std::expected<VaultInfo, VaultError> load_or_create_vault_info(const std::filesystem::path& root,
                                                               base::Clock& clock, base::IdSource& ids);

}  // namespace kelvanto::vault
