/*
 * Builds two replies: the access mode with its tool groups, and the vault's manifest. The manifest
 * is decoded from the stored file, or made from the vault's present state when that file is absent
 * or cannot be read. Both ways end in the same struct, so one function shapes the reply for
 * either. A stored file that is read but does not parse gives an error and is not replaced by a
 * fresh manifest.
 */
#include "kelvanto/mcp/capabilities.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/json_decoder.hpp"
#include "kelvanto/base/json_reader.hpp"
#include "kelvanto/base/rfc3339.hpp"
#include "kelvanto/mcp_audit/audit_files.hpp"
#include "kelvanto/vault/index_rows.hpp"
#include "kelvanto/vault/manifest.hpp"

namespace kelvanto::mcp {
namespace {

// Reported in this order in every access mode, "disabled" included. The array size must match the
// list: a larger number compiles and leaves empty names at the end.
constexpr std::array<std::string_view, 13> kReadGroups = {
    "meetings.search",
    "meetings.read",
    "meetings.list_action_items",
    "action_items.read",
    "topics.list",
    "meetings.list_decisions",
    "people.list",
    "people.read",
    "relations.claims",
    "relations.topics",
    "relations.organizations",
    "transcripts.read",
    "vault.manifest",
};

// The manifest as stored: unlike the vault's own record, the relational version may be absent.
struct StoredManifest {
  std::uint32_t manifest_schema_version = 0;
  std::uint32_t frontmatter_schema_version = 0;
  std::uint32_t transcript_schema_version = 0;
  std::optional<std::uint32_t> relational_schema_version;
  base::UtcInstant generated_at;
  std::uint64_t note_count = 0;
  std::vector<std::string> normalized_keys;
  std::vector<vault::Capability> capabilities;
  std::string access_default;
};

using base::json::Error;
using base::json::Field;
using base::json::Value;

// The returned Field holds a reference to target, so target must outlive it and stay where it is
// until the fields are decoded. Target is assigned only after its value decodes, so a failure
// leaves it as it was.
template <class T>
Field field(std::string_view key, bool required, T& target) {
  return Field{key, required, [&target](const Value& value) -> std::expected<void, Error> {
                 auto decoded = base::json::decode<T>(value);
                 if (!decoded) return std::unexpected(std::move(decoded.error()));
                 target = std::move(*decoded);
                 return {};
               }};
}

// The first item that is not a string fails the whole list; no partial list is returned.
std::expected<std::vector<std::string>, Error> decode_strings(const Value& value) {
  auto items = base::json::decode_array(value);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string> out;
  for (const auto& item : *items) {
    auto text = base::json::decode_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The fields write straight into the local capability, which is handed out only if the decoding
// succeeds.
std::expected<vault::Capability, Error> decode_capability(const Value& value) {
  vault::Capability capability;
  const std::array<Field, 3> fields = {field("id", true, capability.id), field("tool", true, capability.tool),
                                       field("description", true, capability.description)};
  if (auto read = base::json::decode_fields(value, "struct Capability", fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return capability;
}

// The table below ties each key to a member of the local manifest by reference, so the manifest
// must be declared before the table and not be moved until decode_fields has run. Only
// relational_schema_version is marked as not required.
std::expected<StoredManifest, Error> parse_manifest(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  StoredManifest manifest;
  std::string generated_at;
  const std::array<Field, 9> fields = {
      field("manifest_schema_version", true, manifest.manifest_schema_version),
      field("frontmatter_schema_version", true, manifest.frontmatter_schema_version),
      field("transcript_schema_version", true, manifest.transcript_schema_version),
      field("relational_schema_version", false, manifest.relational_schema_version),
      Field{"generated_at", true,
            [&](const Value& value) -> std::expected<void, Error> {
              auto text = base::json::decode_string(value);
              if (!text) return std::unexpected(std::move(text.error()));
              auto instant = base::parse_rfc3339(*text);
              if (!instant) {
                // A bad time is turned into a JSON error with the value's position, so it is
                // reported in the same form as the other decoding errors.
                return std::unexpected(
                    base::json::custom_error(std::string(base::message(instant.error())), value.position()));
              }
              manifest.generated_at = *instant;
              return {};
            }},
      field("note_count", true, manifest.note_count),
      Field{"normalized_keys", true,
            [&](const Value& value) -> std::expected<void, Error> {
              auto keys = decode_strings(value);
              if (!keys) return std::unexpected(std::move(keys.error()));
              manifest.normalized_keys = std::move(*keys);
              return {};
            }},
      Field{"capabilities", true,
            [&](const Value& value) -> std::expected<void, Error> {
              auto items = base::json::decode_array(value);
              if (!items) return std::unexpected(std::move(items.error()));
              for (const auto& item : *items) {
                auto capability = decode_capability(item);
                if (!capability) return std::unexpected(std::move(capability.error()));
                // An item that fails later leaves the earlier ones in the list, which does no harm
                // because the error makes parse_manifest drop the whole manifest.
                manifest.capabilities.push_back(std::move(*capability));
              }
              return {};
            }},
      field("access_default", true, manifest.access_default),
  };
  if (auto read = base::json::decode_fields(*parsed, "struct Manifest", fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return manifest;
}

// Copies the vault's own manifest into the stored form, so that manifest_output needs to know only
// one type.
StoredManifest present_manifest(vault::Vault& vault) {
  // Stays 0 if the notes cannot be listed; the manifest is still given rather than an error.
  std::uint64_t note_count = 0;
  {
    // The inner block lets go of the index as soon as the notes are counted, before the manifest
    // is built.
    auto index = vault.lock_index();
    if (auto notes = index->list_notes()) note_count = notes->size();
  }
  vault::Manifest current = vault::Manifest::current(note_count, base::system_clock().now_utc());
  return StoredManifest{current.manifest_schema_version,
                        current.frontmatter_schema_version,
                        current.transcript_schema_version,
                        current.relational_schema_version,
                        current.generated_at,
                        current.note_count,
                        current.normalized_keys,
                        current.capabilities,
                        current.access_default};
}

// Adds "ok" to the manifest's own members. The time is written with UtcSuffix::z, unlike the
// meeting replies, which use plus_zero.
Json manifest_output(const StoredManifest& manifest) {
  Json capabilities = Json::array();
  for (const auto& capability : manifest.capabilities) {
    capabilities.push_back(
        Json{{"description", capability.description}, {"id", capability.id}, {"tool", capability.tool}});
  }
  Json out{{"access_default", manifest.access_default},
           {"capabilities", std::move(capabilities)},
           {"frontmatter_schema_version", manifest.frontmatter_schema_version},
           {"generated_at", base::format_rfc3339(manifest.generated_at, base::UtcSuffix::z)},
           {"manifest_schema_version", manifest.manifest_schema_version},
           {"normalized_keys", manifest.normalized_keys},
           {"note_count", manifest.note_count},
           {"ok", true},
           {"transcript_schema_version", manifest.transcript_schema_version}};
  // Left out when absent, not sent as null or 0, so a caller can tell that the stored manifest had
  // no such version.
  if (manifest.relational_schema_version)
    out["relational_schema_version"] = *manifest.relational_schema_version;
  return out;
}

}  // namespace

// Access outranks the write setting. Access off with writes allowed gives "disabled" and no write
// group; access on gives "read_only" or, with writes allowed, "read_write" and the extra
// "proposals.write" group.
ToolOutput capabilities_report(bool agent_access_enabled, bool write_tools_allowed) {
  const bool writes = agent_access_enabled && write_tools_allowed;
  Json groups = Json::array();
  for (auto group : kReadGroups) groups.push_back(std::string(group));
  if (writes) groups.push_back("proposals.write");
  std::string mode = !agent_access_enabled ? "disabled" : (write_tools_allowed ? "read_write" : "read_only");
  return ToolOutput{Json{{"access_mode", mode},
                         {"ok", true},
                         {"schema_version", 2},
                         {"tool_groups", std::move(groups)},
                         {"transport", "stdio"},
                         {"write_tools_enabled", writes},
                         {"writes_require_confirmation", true}},
                    false};
}

ToolOutput get_vault_manifest(vault::Vault& vault, const Json&) {
  auto bytes = read_file_if_exists(vault::manifest_path(vault.root()));
  // The second test asks whether there was a file, not whether it has content: an empty file is
  // still handed to the parser.
  if (!bytes || !*bytes) return ToolOutput{manifest_output(present_manifest(vault)), false};
  auto manifest = parse_manifest(**bytes);
  if (!manifest) return tool_error("manifest parse error: " + manifest.error().to_string());
  return ToolOutput{manifest_output(*manifest), false};
}

}  // namespace kelvanto::mcp
