#pragma once

#include <memory>

#include "kelvanto/app/program_options.hpp"
#include "kelvanto/shell/shell.hpp"

namespace kelvanto::app {

// The whole life of the desktop program on `shell`: dispatcher and start-up hook installed, the
// event loop run until an exit request. Returns the process's exit status: the loop's exit code,
// or 1 when start-up failed ("Failed to setup app: {}" on standard error).
int run_app(std::shared_ptr<shell::Shell> shell, const ProgramOptions& options);

}  // namespace kelvanto::app
