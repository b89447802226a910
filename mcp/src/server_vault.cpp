#include "kelvanto/mcp/server_vault.hpp"

namespace kelvanto::mcp {

std::expected<ServerVault, std::string> open_server_vault(const std::string& vault,
                                                          const std::optional<std::string>& data_dir) {
  std::optional<std::filesystem::path> index_root;
  if (data_dir) index_root = *data_dir;
  auto opened = vault::Vault::open(vault, index_root);
  if (!opened) return std::unexpected(opened.error().message());
  return ServerVault{(*opened)->root(), std::move(*opened)};
}

// The index is rescanned here once the vault library offers its scan.
std::expected<void, std::string> rescan_server_vault(ServerVault& /*vault*/) {
  return {};
}

}  // namespace kelvanto::mcp
