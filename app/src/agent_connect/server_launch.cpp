/*
 * Works out how an agent client should start the server: which program, which vault and which
 * settings file. resolve_agent_server_command gathers these from the app state, and
 * server_arguments turns the two paths into command-line arguments.
 */
#include "kelvanto/app/agent_connect/server_launch.hpp"

#include <system_error>

#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/subprocess.hpp"

namespace kelvanto::app::agent_connect {

namespace fs = std::filesystem;

std::string display_text(const fs::path& path) {
  return base::unicode::to_valid_utf8(path.native());
}

std::vector<std::string> server_arguments(const AgentServerLaunch& launch) {
  return {"--vault", display_text(launch.vault), "--settings-path", display_text(launch.settings)};
}

// When the working directory cannot be read, the path comes back still relative.
fs::path make_absolute(const fs::path& path) {
  if (path.native().starts_with('/')) return path;
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (error) return path;
  return cwd / path;
}

// A full path is given only when the program exists beside the running executable; otherwise the
// bare name leaves the lookup to whoever runs it.
std::string server_command_beside(const std::optional<fs::path>& executable) {
  if (executable && executable->has_parent_path()) {
    const fs::path beside = executable->parent_path() / kServerProgramName;
    std::error_code error;
    if (fs::is_regular_file(beside, error)) return display_text(beside);
  }
  return std::string(kServerProgramName);
}

AgentServerLaunch resolve_agent_server_command(const AppState& state) {
  AgentServerLaunch launch;
  launch.vault = make_absolute(state.vault_path.read());
  // Without a settings store, launch.settings stays empty.
  if (state.settings_store) launch.settings = make_absolute(state.settings_store->path());
  launch.command = server_command_beside(platform::current_executable_path());
  return launch;
}

}  // namespace kelvanto::app::agent_connect
