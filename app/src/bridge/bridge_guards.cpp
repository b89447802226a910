/*
 * Decides whether a host or an origin names the bridge itself, and whether a file lies under a
 * folder.
 */
#include "kelvanto/app/bridge/bridge_guards.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kelvanto::app {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// The port is required: for a bridge on port 8080 "LOCALHOST:8080" passes, while "localhost" does
// not.
bool host_names_bridge(std::string_view host, const BridgeAddress& bridge) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto name = host.substr(0, colon);
  const auto port_text = host.substr(colon + 1);
  unsigned port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), end, port);
  if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != end || port != bridge.port) return false;
  return name == bridge.host || equal_ignoring_case(name, "localhost");
}

bool origin_is_bridge(std::string_view origin, const BridgeAddress& bridge) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() < kScheme.size() || !equal_ignoring_case(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return host_names_bridge(origin.substr(kScheme.size()), bridge);
}

// Compares whole components, so "/a/bc" is not inside "/a/b", nor is a folder inside itself. Links
// and ".." are compared as written, not resolved.
bool inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto part = file.begin();
  for (const auto& component : folder) {
    if (component.empty()) continue;  // a trailing separator
    if (part == file.end() || *part != component) return false;
    ++part;
  }
  return part != file.end();
}

}  // namespace kelvanto::app
