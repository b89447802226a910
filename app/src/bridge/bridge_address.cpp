/*
 * Splits a bridge address into host and port, accepting only numeric IPv4 loopback hosts.
 */
#include "kelvanto/app/bridge/bridge_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>

namespace kelvanto::app {

std::expected<BridgeAddress, std::string> parse_bridge_address(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format("bridge address {} is not a loopback address 127.0.0.1:PORT", text));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  BridgeAddress address{std::string(text.substr(0, colon)), 0};
  in_addr ip{};
  // inet_pton takes dotted numbers only, so "localhost" is refused.
  if (inet_pton(AF_INET, address.host.c_str(), &ip) != 1) return refuse();
  if ((ntohl(ip.s_addr) >> 24) != 127) return refuse();

  const auto port_text = text.substr(colon + 1);
  const auto* end = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), end, address.port);
  // The number must reach the end of the text: "80a" stops at "a" and is refused.
  if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return refuse();
  return address;
}

}  // namespace kelvanto::app
