#pragma once

#include <memory>

#include "kelvanto/detect/workspace.hpp"

namespace kelvanto::detect {

// Processes from procfs (identity: the executable's base name, else `comm`, through the alias
// table), display names from the `Name` of `<id>.desktop`, launches as new pids.
std::shared_ptr<Workspace> make_procfs_workspace();

}  // namespace kelvanto::detect
