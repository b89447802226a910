#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app::update_channel {

// `install_update`: the newest signed release replaces the installed bundle, or nothing changes.
std::expected<nlohmann::ordered_json, std::string> install_update(AppState& state);

// Removes the staging folders that installs killed on the way left beside the installed bundle,
// unless an install is running; gives how many went.
std::size_t remove_leftover_update_staging();

}  // namespace kelvanto::app::update_channel
