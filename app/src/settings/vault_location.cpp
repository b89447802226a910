/*
 * Decides which folder holds the vault and checks whether a chosen folder can be used. An
 * environment override wins, then the folder from the settings if a probe file can be created in
 * it, and otherwise the default under the app data folder. The result carries the reason for the
 * choice, which can be turned into text in two spellings. A probe result can be worded for display
 * too, and a separate comparison tells whether two paths mean one folder.
 */
#include "kelvanto/app/settings/vault_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"

namespace kelvanto::app::settings {

namespace fs = std::filesystem;

std::string_view resolution_name(VaultResolution resolution) {
  switch (resolution) {
    case VaultResolution::Default:
      return "Default";
    case VaultResolution::Custom:
      return "Custom";
    case VaultResolution::FallbackInvalidCustom:
      return "FallbackInvalidCustom";
    case VaultResolution::EnvOverride:
      return "EnvOverride";
  }
  return "Default";
}

std::string_view resolution_reply_text(VaultResolution resolution) {
  switch (resolution) {
    case VaultResolution::Default:
      return "default";
    case VaultResolution::Custom:
      return "custom";
    case VaultResolution::FallbackInvalidCustom:
      return "fallback_invalid_custom";
    case VaultResolution::EnvOverride:
      return "env_override";
  }
  return "default";
}

// Creates and deletes a real file, because mode bits alone do not show a read-only mount. The
// folder must exist already; nothing here creates it.
FolderCheck probe_folder_writable(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    const int err = errno;
    // ENOENT also covers a missing parent, a dangling link and an empty path, so these report
    // `missing` as well.
    if (err == ENOENT) return {FolderCheckKind::missing, {}};
    return {FolderCheckKind::unusable, base::IoError::from_errno(err).message()};
  }
  if (!S_ISDIR(info.st_mode)) return {FolderCheckKind::not_a_folder, {}};

  // O_NOFOLLOW: a planted link under the probe's name must not make us truncate its target.
  const fs::path probe = folder / kWritableProbeName;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return {FolderCheckKind::unusable, base::IoError::from_errno(errno).message()};
  ::close(fd);
  ::unlink(probe.c_str());
  return {FolderCheckKind::usable, {}};
}

std::string describe_folder_problem(const FolderCheck& check) {
  switch (check.kind) {
    case FolderCheckKind::missing:
      return "That folder doesn't exist yet — create it first or pick another.";
    case FolderCheckKind::not_a_folder:
      return "That path points to a file, not a folder.";
    case FolderCheckKind::unusable:
      return "Kelvanto can't write to that folder (" + check.error + ").";
    case FolderCheckKind::usable:
      break;
  }
  return {};
}

namespace {

// Components as a path comparison sees them: empty parts (repeated or trailing separators) and
// inner "." parts do not count.
std::vector<std::string> comparable_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    // A leading "." is kept, so "./a" and "a" stay different, while "/a//./b/" becomes "/", "a",
    // "b".
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

bool is_same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path canonical_a = fs::canonical(a, ec_a);
  const fs::path canonical_b = fs::canonical(b, ec_b);
  // Canonical paths have links and ".." resolved but exist only for folders that are really there.
  // If either lookup fails, the paths are compared as written, and a link then differs from its
  // target.
  if (!ec_a && !ec_b) return comparable_components(canonical_a) == comparable_components(canonical_b);
  return comparable_components(a) == comparable_components(b);
}

fs::path default_vault_root(const fs::path& app_data_dir) {
  return app_data_dir / "vault";
}

ResolvedVault resolve_vault_path(const Settings& settings, const fs::path& app_data_dir) {
  const char* override_value = std::getenv(std::string(kVaultOverrideVariable).c_str());
  // An unset, empty or non-UTF-8 override is passed over and the settings decide. An accepted one
  // is returned without a probe.
  if (override_value != nullptr && *override_value != '\0' && base::unicode::is_valid_utf8(override_value)) {
    return {fs::path(override_value), VaultResolution::EnvOverride};
  }
  if (!settings.transcript_folder) return {default_vault_root(app_data_dir), VaultResolution::Default};
  // A failed probe leaves the saved setting alone, so a later call returns to the custom folder
  // once it is writable again.
  if (probe_folder_writable(*settings.transcript_folder).usable()) {
    return {*settings.transcript_folder, VaultResolution::Custom};
  }
  base::log::warn("kelvanto_lib", "settings.transcript_folder {} is unusable; falling back to default vault",
                  settings.transcript_folder->string());
  return {default_vault_root(app_data_dir), VaultResolution::FallbackInvalidCustom};
}

}  // namespace kelvanto::app::settings
