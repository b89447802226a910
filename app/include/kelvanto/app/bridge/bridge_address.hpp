#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelvanto::app {

// Where the loopback bridge listens: a 127.x.y.z address and a port (0 picks a free one).
struct BridgeAddress {
  std::string host;
  std::uint16_t port = 0;
};

// "127.0.0.1:PORT". Anything that is not a loopback IPv4 address with a port is refused.
std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text);

}  // namespace kelvanto::app
