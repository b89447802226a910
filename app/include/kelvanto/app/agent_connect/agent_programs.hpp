#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvanto/platform/subprocess.hpp"

// The agent tools' own command lines (claude, code), found through this program's PATH and run
// without a shell or a time-out, standard input not connected.
namespace kelvanto::app::agent_connect {

struct ProgramOutcome {
  platform::ExitStatus status;
  std::string err;  // standard error; standard output is read and dropped
};

// Fails with the start error (ENOENT when no PATH folder holds the program).
std::expected<ProgramOutcome, std::error_code> run_agent_program(std::string_view name,
                                                                 const std::vector<std::string>& args);

}  // namespace kelvanto::app::agent_connect
