#pragma once

#include <expected>
#include <string>

#include "kelvanto/app/command_table.hpp"

namespace kelvanto::app {

// `get_resource_metrics`: the newest sample of the resource-metrics sampler.
std::expected<void, std::string> add_metrics_commands(CommandTable& table);

}  // namespace kelvanto::app
