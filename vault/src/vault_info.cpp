#include "kelvanto/vault/vault_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

// Writes a new vault.json; the file must not exist yet. A partial file is removed again so the
// next open can retry instead of failing on it.
std::expected<bool, VaultError> create_exclusively(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(io_errno(errno));
  }
  int err = 0;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (err == 0) err = platform::full_sync(fd).value();
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(io_errno(err));
  }
  return true;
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
