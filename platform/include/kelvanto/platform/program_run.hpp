#pragma once

#include <expected>
#include <optional>
#include <system_error>

#include "kelvanto/platform/deadline.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"

// A child program run to its end within a deadline, its output kept up to a bound.
namespace kelvanto::platform {

struct ProgramRun {
  // None when the deadline came first: the child's process group was then killed.
  std::optional<ExitStatus> status;
  DrainedOutput output;
  bool timed_out() const { return !status; }
};

// Standard input is not connected whatever `options` says; output and error are read together,
// so a child that floods one never stalls, and what lies past the limits is read and dropped.
// Fails only with the start error or a failed wait.
std::expected<ProgramRun, std::error_code> run_program(SpawnOptions options, const Deadline& deadline,
                                                       DrainLimits limits);

}  // namespace kelvanto::platform
