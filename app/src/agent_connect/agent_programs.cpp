#include "kelvanto/app/agent_connect/agent_programs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kelvanto/platform/pipe_io.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

// The first PATH folder holding an executable file of that name, as execvp would pick it.
std::optional<fs::path> resolve_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::expected<ProgramOutcome, std::error_code> run_agent_program(std::string_view name,
                                                                 const std::vector<std::string>& args) {
  const auto program = resolve_on_path(name);
  if (!program) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  platform::SpawnOptions options;
  options.program = *program;
  options.args = args;
  options.stdin_mode = platform::Stdio::null;
  auto child = platform::Subprocess::spawn(options);
  if (!child) return std::unexpected(child.error());
  // Both streams at once, so a tool that fills one pipe never stalls; no time-out, as the tools
  // may wait for a sign-in.
  platform::DrainedOutput drained =
      platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), std::nullopt);
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  return ProgramOutcome{*status, std::move(drained.err)};
}

}  // namespace kelvanto::app::agent_connect
