#pragma once

// Stub agent tools that record their arguments, and a helper that runs a checking program.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../program_harness.hpp"
#include "kelvanto/platform/pipe_io.hpp"
#include "kelvanto/platform/subprocess.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::testing {

// Each call appends its arguments, NUL-terminated, then a line feed.
inline constexpr std::string_view kRecordArgs =
    "#!/bin/sh\nd=$(dirname \"$0\")\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> \"$d/$(basename "
    "\"$0\").calls\"\n"
    "printf '\\n' >> \"$d/$(basename \"$0\").calls\"\n";

// claude: "mcp get" shows the entry "add" kept in claude.has, as Claude Code prints it, and writes
// the folder it ran in to claude.cwd; "add" fails with claude.fail's text on standard error when
// that file exists. With claude.hang every call hangs (its pid in claude.pids), with claude.flood it floods
// both streams.
inline void write_stub_tools(const std::filesystem::path& bin) {
  write_file(bin / "claude",
             std::string(kRecordArgs) +
                 "[ -f \"$d/claude.hang\" ] && { echo $$ >> \"$d/claude.pids\"; sleep 600; }\n"
                 "if [ -f \"$d/claude.flood\" ]; then yes | head -c 24000000; yes | head -c 24000000 >&2; "
                 "exit 1; fi\n"
                 "case \"$2\" in\n"
                 "  get) pwd > \"$d/claude.cwd\"\n"
                 "       [ -f \"$d/claude.has\" ] || { echo 'No MCP server found with name: \"kelvanto\".' "
                 ">&2; exit 1; }\n"
                 "       printf 'kelvanto:\\n  Scope: User config (available in all your projects)\\n'\n"
                 "       cat \"$d/claude.has\"; exit 0;;\n"
                 "  add) if [ -f \"$d/claude.fail\" ]; then cat \"$d/claude.fail\" >&2; exit 1; fi\n"
                 "       shift 6; c=$1; shift\n"
                 "       printf '  Command: %s\\n  Args: %s\\n' \"$c\" \"$*\" > \"$d/claude.has\"; exit 0;;\n"
                 "  remove) rm -f \"$d/claude.has\"; exit 0;;\n"
                 "esac\n");
  write_file(bin / "code", std::string(kRecordArgs));
  write_file(bin / "xdg-open", std::string(kRecordArgs));
  for (const char* name : {"claude", "code", "xdg-open"}) ::chmod((bin / name).c_str(), 0755);
}

// The recorded calls of one stub, oldest first.
inline std::vector<std::vector<std::string>> stub_calls(const std::filesystem::path& bin,
                                                        std::string_view name) {
  std::vector<std::vector<std::string>> calls;
  const std::string text = read_file(bin / (std::string(name) + ".calls"));
  std::size_t start = 0;
  for (auto end = text.find('\n', start); end != std::string::npos; end = text.find('\n', start)) {
    std::vector<std::string> args;
    std::string_view call(text.data() + start, end - start);
    for (auto nul = call.find('\0'); nul != std::string_view::npos; nul = call.find('\0')) {
      args.emplace_back(call.substr(0, nul));
      call.remove_prefix(nul + 1);
    }
    calls.push_back(std::move(args));
    start = end + 1;
  }
  return calls;
}

// Runs a program to its end; its standard output.
inline std::string run_output(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = platform::Stdio::null;
  auto child = platform::Subprocess::spawn(options);
  if (!child) return {};
  auto drained = platform::drain_output(child->stdout_pipe().get(), child->stderr_pipe().get(), std::nullopt);
  (void)child->wait();
  return drained.out;
}

// The text without its line ends.
inline std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_output(argv);
}

// Starts the server from what a tool was given (see configured_server.py); its argv and replies.
inline nlohmann::json start_configured_server(const std::string& kind, const std::string& source) {
  const std::string out = run_output(
      {"/usr/bin/python3", std::string(KELVANTO_TEST_DIR) + "/tests/agent_connect/configured_server.py", kind,
       source});
  return nlohmann::json::parse(out, nullptr, false);
}

struct FileStamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_mode & 07777};
}

}  // namespace kelvanto::app::testing
