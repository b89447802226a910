/*
 * Looks up whether an administrator has forced a boolean preference, taking the answer from one
 * JSON file per domain in a fixed folder. A missing file or a missing key gives the default
 * result, while a file or value that is present but unusable gives kUnreadable, so callers can
 * tell "not set" from "set but broken". The file is opened, checked and parsed again on each read,
 * so an edit takes effect at the next call.
 */
#include "kelvanto/platform/managed_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/base/json.hpp"

namespace kelvanto::platform {

namespace {

// Forced, with no value that reads as a boolean: what a preference the administrator set but
// that cannot be read must count as.
constexpr ForcedPreference kUnreadable{true, std::nullopt};

// The name becomes part of a path: a slash or ".." could lead out of the folder, and an embedded
// NUL would cut the path short at c_str().
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

enum class FileState { missing, unusable, read };

FileState read_trusted_file(const std::filesystem::path& path, uid_t required_owner, std::string& text) {
  // O_NOFOLLOW makes a symbolic link as the last component fail with ELOOP, which counts as
  // unusable rather than missing. The checks below use this descriptor, so the file checked is the
  // file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? FileState::missing : FileState::unusable;
  struct stat info {};
  // Only a regular file that its owner alone may change speaks for the administrator.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != required_owner ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return FileState::unusable;
  }
  auto bytes = base::read_to_end(fd);
  ::close(fd);
  if (!bytes) return FileState::unusable;
  text = std::move(*bytes);
  return FileState::read;
}

}  // namespace

FileManagedPreferences::FileManagedPreferences(std::filesystem::path folder, uid_t required_owner)
    : folder_(std::move(folder)), required_owner_(required_owner) {}

ForcedPreference FileManagedPreferences::read(std::string_view domain, std::string_view key) const {
  if (!is_plain_file_name(domain)) return kUnreadable;
  std::string text;
  switch (read_trusted_file(folder_ / (std::string(domain) + ".json"), required_owner_, text)) {
    case FileState::missing:
      return {};
    case FileState::unusable:
      return kUnreadable;
    case FileState::read:
      break;
  }
  auto document = base::json::parse(text);
  if (!document || !document->is_object()) return kUnreadable;
  const base::json::Value* found = nullptr;
  // The views point into the parsed document, which outlives this set.
  std::set<std::string_view> seen;
  for (const base::json::Member& member : document->as_object()) {
    // A repeated key leaves the administrator's intent unknown.
    if (!seen.insert(member.key).second) return kUnreadable;
    if (member.key == key) found = &member.value;
  }
  if (found == nullptr) return {};
  if (!found->is_bool()) return kUnreadable;
  return {true, found->as_bool()};
}

const ManagedPreferences& system_managed_preferences() {
  static const FileManagedPreferences preferences;
  return preferences;
}

// The domain is ignored, so a forced key applies to whichever domain is asked for.
ForcedPreference FakeManagedPreferences::read(std::string_view, std::string_view key) const {
  auto it = forced_.find(key);
  if (it == forced_.end()) return {};
  return {true, it->second};
}

}  // namespace kelvanto::platform
