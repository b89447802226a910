/*
 * Starts a child program with posix_spawn, wires its standard streams, and sees that it is killed
 * and reaped. spawn plans the streams, then hands back a Subprocess that owns the pid and the
 * parent's pipe ends. wait, try_wait and wait_until all go through reap, which stores the result
 * in status_; from then on the pid may belong to another process, so kill_group does nothing.
 * Dropping or overwriting the object kills a child still running and waits for it.
 */
#include "kelvanto/platform/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kelvanto::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC keeps both ends out of other programs this process starts, which would otherwise hold
// the pipe open and delay its end. The dup2 onto the child's standard stream does not carry the
// flag, so that copy survives the exec.
std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment with the given pairs in place of same-named entries, then appended.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  // With LANG=C added, an inherited LANG=de and PATH=/bin become PATH=/bin and LANG=C.
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Without a '=' find gives npos, and the whole entry counts as the name.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : added) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [key, value] : added) env.push_back(key + "=" + value);
  return env;
}

// Ties init and destroy of the action list to a scope, so the early returns in spawn release it
// too. Copying is barred, as two owners would destroy the same list.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Connects one standard stream of the child; `child_end` must stay open until the spawn.
std::expected<void, std::error_code> plan_stream(SpawnActions& actions, Stdio mode, int target, bool child_reads,
                                                 UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::inherit:
      return {};
    case Stdio::null:
      // The posix_spawn family returns the error number instead of setting errno, so rc is used
      // here and not last_error.
      if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                      child_reads ? O_RDONLY : O_WRONLY, 0);
          rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
      return {};
    case Stdio::pipe: {
      auto pipe = make_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      parent_end = child_reads ? std::move(pipe->write) : std::move(pipe->read);
      child_end = child_reads ? std::move(pipe->read) : std::move(pipe->write);
      if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target); rc != 0)
        return std::unexpected(std::error_code(rc, std::system_category()));
      return {};
    }
  }
  return {};
}

}  // namespace

// Without this, writing to a child that has closed its stdin would kill this process; with it the
// write fails with EPIPE. The setting holds for the whole process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    // Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known abbreviation yields null and
    // is shown alone.
    const char* name = ::sigabbrev_np(*signal);
    std::string text = name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

std::expected<Subprocess, std::error_code> Subprocess::spawn(const SpawnOptions& options) {
  ignore_sigpipe();
  Subprocess child;
  // The child's pipe ends live until this function returns, so they are open during the spawn and
  // closed in the parent afterwards. A write end left open here would keep a reader of the child's
  // output from seeing its end.
  UniqueFd child_in, child_out, child_err;
  SpawnActions actions;
  if (auto planned = plan_stream(actions, options.stdin_mode, STDIN_FILENO, true, child.stdin_, child_in); !planned)
    return std::unexpected(planned.error());
  if (auto planned = plan_stream(actions, options.stdout_mode, STDOUT_FILENO, false, child.stdout_, child_out);
      !planned)
    return std::unexpected(planned.error());
  if (auto planned = plan_stream(actions, options.stderr_mode, STDERR_FILENO, false, child.stderr_, child_err);
      !planned)
    return std::unexpected(planned.error());
  if (options.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()); rc != 0)
      return std::unexpected(std::error_code(rc, std::system_category()));
  }

  // Its own process group, so one kill reaches whatever it starts; signals as a fresh program has
  // them (this process ignores SIGPIPE, and an ignored signal would survive the exec).
  SpawnAttributes attributes;
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  // An empty mask, so signals blocked in the calling thread do not stay blocked in the child.
  sigset_t empty;
  ::sigemptyset(&empty);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = options.program.string();
  std::vector<std::string> args_text{program};
  args_text.insert(args_text.end(), options.args.begin(), options.args.end());
  // argv and envp point into args_text and env_text, so the pointers are taken only once those
  // vectors are full, and both must live through the spawn. Program "/bin/ls" with args {"-l"}
  // gives {"/bin/ls", "-l", nullptr}.
  std::vector<char*> argv;
  for (auto& arg : args_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto env_text = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
      rc != 0)
    return std::unexpected(std::error_code(rc, std::system_category()));
  child.pid_ = pid;
  return child;
}

// The source is left with pid -1, so its destructor has no child to kill.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten; afterwards this
    // object could no longer reach it.
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Subprocess::~Subprocess() { release(); }

// For a child already reaped, kill_group does nothing and wait returns the stored status at once.
void Subprocess::release() {
  stdin_.reset();
  if (pid_ > 0) {
    kill_group();
    (void)wait();
  }
  stdout_.reset();
  stderr_.reset();
  pid_ = -1;
}

void Subprocess::kill_group() {
  if (pid_ <= 0 || status_) return;
  // The group is the child's pid; should the child have left it, the child itself still goes.
  if (::kill(-pid_, SIGKILL) != 0) (void)::kill(pid_, SIGKILL);
}

// Once the child has exited, and before its id is released by reaping it, whatever it left running
// in its group is killed: the zombie still holds the group id, so the signal cannot reach others.
std::expected<std::optional<ExitStatus>, std::error_code> Subprocess::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  for (;;) {
    // With WNOHANG, waitid also returns 0 while the child is still running and leaves si_pid at 0;
    // that tells the two cases apart.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (info.si_pid == 0) return std::nullopt;
  (void)::kill(-pid_, SIGKILL);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  status_ = ExitStatus::from_wait_status(status);
  return status_;
}

std::expected<ExitStatus, std::error_code> Subprocess::wait() {
  auto status = reap(true);
  if (!status) return std::unexpected(status.error());
  // A blocking reap returns only with a status or an error, so the inner optional is set here.
  return **status;
}

std::expected<std::optional<ExitStatus>, std::error_code> Subprocess::try_wait() { return reap(false); }

std::expected<std::optional<ExitStatus>, std::error_code> Subprocess::wait_until(const Deadline& deadline) {
  if (!deadline) {
    auto status = wait();
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>(*status);
  }
  // A pidfd turns the wait into a poll; without one (old kernels) the status is polled.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    // The status is asked for before the time, so a child that has already exited is reported even
    // when the deadline has passed.
    auto status = try_wait();
    if (!status || *status) return status;
    const int left = poll_timeout_ms(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd) {
      // The poll result is ignored because the next try_wait decides: a wake-up, a timeout and an
      // interruption all lead back there.
      pollfd fd{pidfd.get(), POLLIN, 0};
      (void)::poll(&fd, 1, left);
    } else {
      // With 500 ms left it sleeps 10, with 3 ms left only 3, so the last step does not aim past
      // the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace kelvanto::platform
