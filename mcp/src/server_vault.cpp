#include "kelvanto/mcp/server_vault.hpp"

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::mcp {

// Until the vault library is linked here, opening only makes sure the folder exists, and the
// rescan has no index to fill.
std::expected<ServerVault, std::string> open_server_vault(const std::string& vault,
                                                          const std::optional<std::string>& /*data_dir*/) {
  std::filesystem::path root(vault);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (!ec && !std::filesystem::is_directory(root, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(base::IoError{ec}.message());
  return ServerVault{root};
}

std::expected<void, std::string> rescan_server_vault(ServerVault& /*vault*/) {
  return {};
}

}  // namespace kelvanto::mcp
