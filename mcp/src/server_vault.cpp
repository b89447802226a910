#include "kelvanto/mcp/server_vault.hpp"

#include "kelvanto/vault/scan.hpp"

namespace kelvanto::mcp {

std::expected<ServerVault, std::string> open_server_vault(const std::string& vault,
                                                          const std::optional<std::string>& data_dir) {
  std::optional<std::filesystem::path> index_root;
  if (data_dir) index_root = *data_dir;
  auto opened = vault::Vault::open(vault, index_root);
  if (!opened) return std::unexpected(opened.error().message());
  return ServerVault{(*opened)->root(), std::move(*opened)};
}

std::expected<void, std::string> rescan_server_vault(ServerVault& vault) {
  if (!vault.handle) return {};
  auto scanned = vault::scan_and_index(*vault.handle);
  if (!scanned) return std::unexpected(scanned.error().message());
  return {};
}

}  // namespace kelvanto::mcp
