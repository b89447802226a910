#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvanto/platform/subprocess.hpp"

// The agent tools' own command lines (claude, code), found through this program's PATH and run
// without a shell, standard input not connected, from a fresh empty folder (so no folder-bound
// entry of the tool's applies), each within a time-out.
namespace kelvanto::app::agent_connect {

// Output kept from each stream; the rest is read and dropped.
inline constexpr std::size_t kProgramOutputMax = 64 * 1024;

struct ProgramOutcome {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

struct ProgramFailure {
  bool timed_out = false;  // else it did not start
  std::string message;     // names the program
};

// The first PATH folder holding an executable file of that name, as execvp would pick it.
std::optional<std::filesystem::path> program_on_path(std::string_view name);

// How long one run may take: 30 s, or KELVANTO_TEST_AGENT_TOOL_TIMEOUT_MS.
std::chrono::milliseconds agent_program_timeout();

// Fails with "couldn't run {name}: {start error}" or "{name} didn't finish within {n} s".
std::expected<ProgramOutcome, ProgramFailure> run_agent_program(std::string_view name,
                                                                const std::vector<std::string>& args);

}  // namespace kelvanto::app::agent_connect
