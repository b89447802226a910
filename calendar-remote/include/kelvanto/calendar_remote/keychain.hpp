#pragma once

// Secret items of the remote calendars: one per provider account ("google", "microsoft",
// "caldav") under the service "ing.kelvanto.app.calendar-remote". Status codes keep the
// keychain's shape: 0 success, -25300 no such item, -25291 no keychain service reachable,
// -25308 locked and not unlockable without asking the user, -26276 anything else.
// Calls block for a bounded time; nothing is cached and nothing is ever written to a file.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::calendar_remote {

inline constexpr std::string_view kKeychainService = "ing.kelvanto.app.calendar-remote";

inline constexpr std::int32_t kItemNotFound = -25300;
inline constexpr std::int32_t kServiceUnreachable = -25291;
inline constexpr std::int32_t kKeychainLocked = -25308;
inline constexpr std::int32_t kKeychainFailed = -26276;

class Keychain {
 public:
  struct Copied {
    std::int32_t status = 0;
    std::optional<std::string> bytes;
  };
  virtual ~Keychain() = default;
  virtual std::int32_t add(std::string_view account, std::string_view bytes) = 0;
  virtual std::int32_t remove(std::string_view account) = 0;
  virtual Copied copy(std::string_view account) = 0;
};

// The desktop's Secret Service (libsecret, default collection); at most 10 s per call.
std::shared_ptr<Keychain> secret_service_keychain();

// Items in memory, with statuses a test may force per operation.
class FakeKeychain final : public Keychain {
 public:
  std::int32_t add(std::string_view account, std::string_view bytes) override;
  std::int32_t remove(std::string_view account) override;
  Copied copy(std::string_view account) override;

  std::map<std::string, std::string, std::less<>> items;
  std::int32_t add_status = 0;
  std::int32_t remove_status = 0;
  std::int32_t copy_status = 0;
};

// Delete, then add. A failed delete is returned unchanged and nothing is added.
std::expected<void, std::string> keychain_store(Keychain& keychain, std::string_view account,
                                                std::string_view bytes);
// Deleting an item that does not exist succeeds.
std::expected<void, std::string> keychain_delete(Keychain& keychain, std::string_view account);
// No item gives nullopt.
std::expected<std::optional<std::string>, std::string> keychain_load(Keychain& keychain,
                                                                     std::string_view account);

}  // namespace kelvanto::calendar_remote
