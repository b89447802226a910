#include "kelvanto/platform/program_run.hpp"

#include <utility>

namespace kelvanto::platform {

std::expected<ProgramRun, std::error_code> run_program(SpawnOptions options, const Deadline& deadline,
                                                       DrainLimits limits) {
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = Subprocess::spawn(options);
  if (!child) return std::unexpected(child.error());
  ProgramRun run;
  run.output = drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), deadline, limits);
  // The streams may end before the child does (it closed them, or passed them on and left).
  auto status = child->wait_until(deadline);
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    child->kill_group();
    (void)child->wait();
    return run;
  }
  run.status = **status;
  return run;
}

}  // namespace kelvanto::platform
