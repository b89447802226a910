#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::shell_gtk {

// The name under which pages address recordings; the policy's media sources name it.
inline constexpr std::string_view kAssetHttpOrigin = "http://asset.localhost";

// WebKit's media player loads only web addresses, never a custom scheme, so audio elements reach recordings
// as "http://asset.localhost/<token>/<percent-encoded path>". WebKit sends those requests to this loopback
// server, set as its HTTP proxy; it answers them from the asset scope with byte ranges and refuses everything
// else. The per-run token keeps other programs on the machine from reading recordings through it.
class AssetProxy {
 public:
  // Listens on a free loopback port; nothing when no socket or no randomness is to be had.
  static std::unique_ptr<AssetProxy> start();
  ~AssetProxy();
  AssetProxy(const AssetProxy&) = delete;
  AssetProxy& operator=(const AssetProxy&) = delete;

  // "http://127.0.0.1:PORT", for the web context's proxy settings.
  std::string proxy_uri() const;
  const std::string& token() const;

 private:
  struct Impl;
  explicit AssetProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The asset URI ("asset://localhost/<encoded path>") a proxied request names, when it carries `token`.
std::optional<std::string> proxied_asset_uri(std::string_view target, std::string_view host,
                                             std::string_view token);

}  // namespace kelvanto::shell_gtk
