#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvanto/app/app_state.hpp"

namespace kelvanto::app::update_channel {

// `install_update`: the newest signed release replaces the installed bundle, or nothing changes.
std::expected<nlohmann::ordered_json, std::string> install_update(AppState& state);

}  // namespace kelvanto::app::update_channel
