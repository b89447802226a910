/*
 * Keeps secret bytes under an account name behind the Keychain interface and turns OSStatus codes
 * into results or error texts. FakeKeychain holds the items in memory; a nonzero preset status
 * makes the matching call fail before it touches them. The store function goes through the delete
 * function first.
 */
#include "kelvanto/calendar_remote/keychain.hpp"

#include <fmt/format.h>

namespace kelvanto::calendar_remote {

std::int32_t FakeKeychain::add(std::string_view account, std::string_view bytes) {
  if (add_status != 0) return add_status;
  items.insert_or_assign(std::string(account), std::string(bytes));
  return 0;
}

std::int32_t FakeKeychain::remove(std::string_view account) {
  if (remove_status != 0) return remove_status;
  auto found = items.find(account);
  if (found == items.end()) return kItemNotFound;
  items.erase(found);
  return 0;
}

Keychain::Copied FakeKeychain::copy(std::string_view account) {
  if (copy_status != 0) return {copy_status, std::nullopt};
  auto found = items.find(account);
  if (found == items.end()) return {kItemNotFound, std::nullopt};
  return {0, found->second};
}

// A missing item counts as deleted, so keychain_store can call this for an account that has no
// entry yet.
std::expected<void, std::string> keychain_delete(Keychain& keychain, std::string_view account) {
  const std::int32_t status = keychain.remove(account);
  if (status == 0 || status == kItemNotFound) return {};
  return std::unexpected(fmt::format("keychain delete failed (OSStatus {})", status));
}

std::expected<void, std::string> keychain_store(Keychain& keychain, std::string_view account,
                                                std::string_view bytes) {
  // A failed delete stops the store. If the add then fails, the account is left without an item.
  if (auto deleted = keychain_delete(keychain, account); !deleted) return deleted;
  const std::int32_t status = keychain.add(account, bytes);
  if (status != 0) return std::unexpected(fmt::format("keychain store failed (OSStatus {})", status));
  return {};
}

std::expected<std::optional<std::string>, std::string> keychain_load(Keychain& keychain,
                                                                     std::string_view account) {
  Keychain::Copied copied = keychain.copy(account);
  // Absence is a normal answer, an empty optional; other nonzero statuses are errors.
  if (copied.status == kItemNotFound) return std::optional<std::string>();
  if (copied.status != 0)
    return std::unexpected(fmt::format("keychain load failed (OSStatus {})", copied.status));
  return std::move(copied.bytes);
}

}  // namespace kelvanto::calendar_remote
