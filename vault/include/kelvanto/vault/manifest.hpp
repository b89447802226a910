#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/vault/error.hpp"

// `.kelvanto/manifest.json`: what the vault offers outside agents, rewritten by every scan and
// read back by the agent-access server.
namespace kelvanto::vault {

inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::uint32_t kTranscriptSchemaVersion = 1;
inline constexpr std::uint32_t kRelationalSchemaVersion = 1;

struct Capability {
  std::string id;  // the short operation name
  std::string description;
  std::string tool;  // the dotted capability name

  friend bool operator==(const Capability&, const Capability&) = default;
};

struct Manifest {
  std::uint32_t manifest_schema_version = kManifestSchemaVersion;
  std::uint32_t frontmatter_schema_version = 0;
  std::uint32_t transcript_schema_version = kTranscriptSchemaVersion;
  std::uint32_t relational_schema_version = kRelationalSchemaVersion;
  base::UtcInstant generated_at;
  std::uint64_t note_count = 0;
  std::vector<std::string> normalized_keys;
  std::vector<Capability> capabilities;
  std::string access_default;

  // The manifest this version of the library writes.
  static Manifest current(std::uint64_t note_count, base::UtcInstant generated_at);

  // Pretty JSON with two-space indentation and one final newline.
  std::string to_json_text() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// <root>/.kelvanto/manifest.json
std::filesystem::path manifest_path(const std::filesystem::path& root);

// Writes the current manifest atomically (temporary sibling, fsync, rename); a failure leaves
// the previous file as it was.
std::expected<void, VaultError> write_agent_manifest(const std::filesystem::path& root,
                                                     std::uint64_t note_count,
                                                     base::Clock& clock = base::system_clock());

}  // namespace kelvanto::vault
