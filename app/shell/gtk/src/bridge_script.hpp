#pragma once

#include <string>
#include <string_view>

namespace kelvanto::shell_gtk {

// The script injected at the start of every page: `__KELVANTO_IPC__` with invoke, listen and the asset URLs,
// which are `asset_base` followed by the percent-encoded path.
std::string bridge_script(std::string_view window_label, std::string_view asset_base);

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& name, const std::string& payload_json);

}  // namespace kelvanto::shell_gtk
