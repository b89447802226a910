#include "kelvanto/vault/vault_info.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"
#include "kelvanto/base/ulid.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/file_sync.hpp"
#include "kelvanto/vault/vault_layout.hpp"

namespace kelvanto::vault {
namespace {

namespace json = base::json;

VaultError io_errno(int err) {
  return VaultError::io(base::IoError::from_errno(err));
}

std::expected<std::string, VaultError> read_text(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::unexpected(VaultError::io(text.error()));
  if (!base::unicode::is_valid_utf8(*text))
    return std::unexpected(VaultError::io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

// Writes a new vault.json whole under a temporary name of this writer's own, then gives it its
// name unless another process did first (false then): programs opening a new vault at the same
// moment agree on one identity, and none reads the file half written.
std::expected<bool, VaultError> create_exclusively(const std::filesystem::path& path, std::string_view text) {
  base::AtomicWriteOptions options;
  options.temp_name = "." + path.filename().string() + "." + base::new_ulid_string() + ".tmp";
  options.sync = [](int fd) { return platform::full_sync(fd); };
  options.replace = false;
  auto written = base::write_file_atomically(path, text, options);
  if (written) return true;
  if (written.error().code == std::errc::file_exists) return false;
  return std::unexpected(VaultError::io(written.error()));
}

}  // namespace

std::string render_vault_info(const VaultInfo& info) {
  json::Value object = json::Value::object();
  object.add("vault_id", json::Value::string(info.vault_id));
  object.add("schema_version", json::Value::u64(info.schema_version));
  object.add("created_at", json::Value::string(base::format_rfc3339(info.created_at)));
  return json::write_pretty(object);
}

std::expected<VaultInfo, VaultError> parse_vault_info(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(VaultError::json(value.error()));

  VaultInfo info;
  std::string created_at;
  const std::array fields{json::field("vault_id", info.vault_id),
                          json::field("schema_version", info.schema_version),
                          json::field("created_at", created_at)};
  if (auto read = json::decode_fields(*value, "struct VaultInfo", fields); !read) {
    return std::unexpected(VaultError::json(read.error()));
  }
  const json::Value* id_value = value->find("vault_id");
  const json::Value* created_value = value->find("created_at");

  // The id becomes a folder name under the index root: only a ULID may get that far.
  if (!base::parse_ulid(info.vault_id)) {
    return std::unexpected(VaultError::json(json::custom_error(
        "invalid vault_id " + json::describe(*id_value) + ", expected a ULID", id_value->end_position())));
  }
  auto parsed_time = base::parse_rfc3339(created_at);
  if (!parsed_time) {
    return std::unexpected(VaultError::json(
        json::custom_error(std::string(base::message(parsed_time.error())), created_value->end_position())));
  }
  info.created_at = *parsed_time;
  return info;
}

std::expected<VaultInfo, VaultError> load_or_create_vault_info(const std::filesystem::path& root,
                                                               base::Clock& clock, base::IdSource& ids) {
  const std::filesystem::path path = vault_info_path(root);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing file means a new vault; any other failure must not replace the identity.
    if (errno != ENOENT) return std::unexpected(io_errno(errno));
    const VaultInfo fresh{ids.new_ulid(), kVaultSchemaVersion, clock.now_utc()};
    auto created = create_exclusively(path, render_vault_info(fresh));
    if (!created) return std::unexpected(std::move(created.error()));
    if (*created) return fresh;
    // Another process created it between the look-up and the create: read theirs.
  }

  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto info = parse_vault_info(*text);
  if (!info) return info;
  if (info->schema_version > kVaultSchemaVersion) {
    return std::unexpected(VaultError::schema_too_new(info->schema_version, kVaultSchemaVersion));
  }
  return info;
}

}  // namespace kelvanto::vault
