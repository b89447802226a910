#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kelvanto/vault/vault.hpp"

namespace kelvanto::mcp {

// The vault the server was started on, as the tools and the audit see it.
struct ServerVault {
  std::filesystem::path root;
  std::shared_ptr<vault::Vault> handle;  // kept for the whole run and handed to the tools
};

// Opens the vault given by --vault, keeping its index under --data-dir when one was given.
// The error is the vault's own message.
std::expected<ServerVault, std::string> open_server_vault(const std::string& vault,
                                                          const std::optional<std::string>& data_dir);

// The start-up rescan of the vault's notes into its index, on a thread of its own: the tools'
// reads of the index wait for it. A failure is handed to `on_failure` on that thread.
void rescan_server_vault(ServerVault& vault, std::function<void(const std::string&)> on_failure);

}  // namespace kelvanto::mcp
