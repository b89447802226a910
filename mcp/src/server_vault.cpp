/*
 * Opens a vault for the server and starts its background rescan, passing errors on as plain text.
 */
#include "kelvanto/mcp/server_vault.hpp"

namespace kelvanto::mcp {

std::expected<ServerVault, std::string> open_server_vault(const std::string& vault,
                                                          const std::optional<std::string>& data_dir) {
  std::optional<std::filesystem::path> index_root;
  if (data_dir) index_root = *data_dir;
  auto opened = vault::Vault::open(vault, index_root);
  if (!opened) return std::unexpected(opened.error().message());
  // Braced initialisers run left to right, so the root is read before the handle is moved away.
  return ServerVault{(*opened)->root(), std::move(*opened)};
}

void rescan_server_vault(ServerVault& vault, std::function<void(const std::string&)> on_failure) {
  // Without a handle nothing is scanned and `on_failure` is not called.
  if (!vault.handle) return;
  vault.handle->rescan_in_background(
      [on_failure = std::move(on_failure)](std::expected<std::size_t, vault::VaultError> scanned) {
        if (!scanned) on_failure(scanned.error().message());
      });
}

}  // namespace kelvanto::mcp
