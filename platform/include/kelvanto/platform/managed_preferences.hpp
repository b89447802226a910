#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::platform {

// What an administrator set for one preference key.
struct ForcedPreference {
  bool forced = false;
  std::optional<bool> value;  // empty when the forced value is not a valid boolean
};

// Administrator-forced preferences of an application domain (the bundle identifier).
class ManagedPreferences {
 public:
  virtual ~ManagedPreferences() = default;
  virtual ForcedPreference read(std::string_view domain, std::string_view key) const = 0;
};

// Where the Linux backend looks: "<folder>/<domain>.json", a JSON object of key to value.
inline constexpr std::string_view kManagedPreferencesFolder = "/etc/kelvanto/managed-preferences";

// Linux backend: a root-owned JSON object per domain. A key present in it is forced; true and
// false are valid values, anything else is forced but not a valid boolean. A missing file forces
// nothing. A file that cannot be read or parsed, or that the required owner does not own or
// others may write, forces every key with no valid value, since the administrator's intent
// cannot be known.
class FileManagedPreferences final : public ManagedPreferences {
 public:
  explicit FileManagedPreferences(
      std::filesystem::path folder = std::filesystem::path(kManagedPreferencesFolder),
      uid_t required_owner = 0);
  ForcedPreference read(std::string_view domain, std::string_view key) const override;

 private:
  std::filesystem::path folder_;
  uid_t required_owner_;
};

// The system's forced preferences (the fixed folder above; no environment variable moves it).
const ManagedPreferences& system_managed_preferences();

// For tests: a fixed map of forced keys.
class FakeManagedPreferences final : public ManagedPreferences {
 public:
  void force(std::string key, std::optional<bool> value) { forced_[std::move(key)] = value; }
  ForcedPreference read(std::string_view domain, std::string_view key) const override;

 private:
  std::map<std::string, std::optional<bool>, std::less<>> forced_;
};

}  // namespace kelvanto::platform
