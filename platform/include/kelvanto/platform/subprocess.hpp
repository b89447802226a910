#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kelvanto/platform/deadline.hpp"
#include "kelvanto/platform/unique_fd.hpp"

// Child programs started without a shell, in a process group of their own, with pipes that no
// other child inherits.
namespace kelvanto::platform {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // a normal exit
  std::optional<int> signal;  // ended by this signal
  bool core_dumped = false;

  static ExitStatus from_wait_status(int status);
  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class Stdio { pipe, inherit, null };

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // Added to the inherited environment, in this order; a name given here replaces an inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder; none keeps this process's.
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
};

// Makes a write to a pipe whose reader is gone fail with EPIPE instead of ending the program.
// Idempotent; spawn() calls it.
void ignore_sigpipe();

// A running (or ended, not yet released) child. Releasing the handle kills its process group and
// reaps it, so neither a zombie nor a grandchild holding the pipes outlives it.
class Subprocess {
 public:
  // Fails with the system error of the pipe, the spawn or the exec (ENOENT, EACCES, …).
  static std::expected<Subprocess, std::error_code> spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; empty when that stream is not a pipe or was taken.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // SIGKILL to the whole process group, unless the child has been reaped. Failures are ignored.
  void kill_group();

  // Waits for the child's exit (EINTR is retried); what it left running in its process group is
  // killed before it is reaped. Once reaped, the same status is returned again.
  std::expected<ExitStatus, std::error_code> wait();
  // As wait(), giving up at the deadline with nothing (the child keeps running).
  std::expected<std::optional<ExitStatus>, std::error_code> wait_until(const Deadline& deadline);
  // The status if the child has ended, without blocking.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  Subprocess() = default;
  void release();
  std::expected<std::optional<ExitStatus>, std::error_code> reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The path of the running program; none when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace kelvanto::platform
