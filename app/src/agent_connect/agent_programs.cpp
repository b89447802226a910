/*
 * Finds an agent's command-line program on PATH and runs it with a time limit and capped output.
 * Each run gets a scratch folder as its working directory, removed when the run is over. A program
 * that cannot be started or that runs out of time comes back as a failure with a readable message,
 * and one that finishes comes back with its status and output.
 */
#include "kelvanto/app/agent_connect/agent_programs.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "kelvanto/base/io_error.hpp"
#include "kelvanto/platform/program_run.hpp"

namespace kelvanto::app::agent_connect {
namespace {

namespace fs = std::filesystem;

// An empty folder of its own for one run, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "kelvanto-agent-XXXXXX").string();
    // `path_` is set only when the folder was really created, so the destructor never removes the
    // "/" that `path` falls back to.
    if (!error && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (path_) fs::remove_all(*path_, ignored);
  }
  // A copy would remove the folder while the other owner still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // The root folder when no temporary folder could be made.
  fs::path path() const { return path_.value_or(fs::path("/")); }

 private:
  std::optional<fs::path> path_;
};

}  // namespace

std::optional<fs::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty entry means the current folder, so "/usr/bin::/opt" searches three places.
    fs::path candidate = entry.empty() ? fs::path(name) : fs::path(entry) / name;
    std::error_code error;
    // A folder or a file without execute permission does not end the search; a later entry may
    // still match.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      // The run starts in another folder, where a relative entry would name something else.
      if (candidate.is_relative()) candidate = fs::absolute(candidate, error);
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::chrono::milliseconds agent_program_timeout() {
  if (const char* text = std::getenv("KELVANTO_TEST_AGENT_TOOL_TIMEOUT_MS")) {
    const std::string_view view = text;
    long ms = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), ms);
    // The whole text must be a positive number: "1500" is used, while "30s", "0" and "-5" fall
    // back to 30 seconds.
    if (error == std::errc{} && end == view.data() + view.size() && ms > 0)
      return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(30);
}

std::expected<ProgramOutcome, ProgramFailure> run_agent_program(std::string_view name,
                                                                const std::vector<std::string>& args) {
  const auto program = program_on_path(name);
  if (!program) {
    return std::unexpected(ProgramFailure{
        false,
        fmt::format("couldn't run {}: {}", name,
                    base::IoError{std::make_error_code(std::errc::no_such_file_or_directory)}.message())});
  }
  // Must stay in scope until the run has ended, since its destructor deletes the working
  // directory.
  const ScratchFolder folder;
  platform::SpawnOptions options;
  options.program = *program;
  options.args = args;
  options.cwd = folder.path();
  // Read once, so the message below names the same limit that the run was given.
  const auto timeout = agent_program_timeout();
  auto run = platform::run_program(options, std::chrono::steady_clock::now() + timeout,
                                   {.out_max = kProgramOutputMax, .err_max = kProgramOutputMax});
  if (!run)
    return std::unexpected(ProgramFailure{
        false, fmt::format("couldn't run {}: {}", name, base::IoError{run.error()}.message())});
  // Checked before `status` is dereferenced below.
  if (run->timed_out()) {
    const auto ms = timeout.count();
    // 30000 reads as "30 s" and 1500 as "1500 ms".
    const std::string limit = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return std::unexpected(
        ProgramFailure{true, fmt::format("{} didn't finish within {} and was stopped", name, limit)});
  }
  // A non-zero status is still an outcome here, so callers must check it themselves.
  return ProgramOutcome{*run->status, std::move(run->output.out), std::move(run->output.err)};
}

}  // namespace kelvanto::app::agent_connect
