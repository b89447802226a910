#pragma once

#include <filesystem>
#include <string_view>

#include "kelvanto/app/bridge/bridge_address.hpp"

namespace kelvanto::app {

// A Host header naming the bridge itself: its own address or "localhost", with its port. Anything
// else is a page on another name that resolved to loopback (DNS rebinding) and is refused.
bool host_names_bridge(std::string_view host, const BridgeAddress& bridge);

// An Origin header of the bridge's own pages ("http://" and a Host that names the bridge).
bool origin_is_bridge(std::string_view origin, const BridgeAddress& bridge);

// Whether `file`, already resolved (no links, no "..") lies inside the resolved `folder`.
bool inside_folder(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace kelvanto::app
