/*
 * Each instance owns one server process and the parent's ends of its three standard streams. A
 * test either talks line by line through `request` or `send` and `read_line`, or hands over
 * everything at once through `run_server`. Bytes read past a line feed wait in `pending_`, which
 * `read_line` consumes and `finish` puts at the front of the collected output. `finish` comes
 * last: it drains the streams and reaps the child, after which the destructor only has descriptors
 * to close.
 */
#pragma once

// Runs the real kelvanto-mcp-server as a child process over pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvanto_test_paths.hpp"

extern char** environ;

namespace kelvanto::mcp::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ServerProcess {
 public:
  // `env` entries replace or (with an empty optional) remove variables of the test's environment.
  ServerProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {}) {
    // In each pair, index 0 is the read end and index 1 the write end. O_CLOEXEC keeps the
    // parent's ends out of the child; if the child inherited the write end of its own standard
    // input, it would never see end of file there.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made here do not carry the close-on-exec flag, so exactly descriptors 0, 1
    // and 2 survive into the server.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_store{KELVANTO_MCP_SERVER};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `argv_store`, so that vector must be complete before
    // this loop and stay unchanged until the spawn call.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removed before `env` is applied, so a developer's own settings do not reach the server,
    // while a test can still set either variable on purpose.
    merged.erase("KELVANTO_LOG");
    merged.erase("KELVANTO_MANAGED_POLICY_FILE");
    for (const auto& [key, value] : env) {
      if (value) {
        merged[key] = *value;
      } else {
        merged.erase(key);
      }
    }
    std::vector<std::string> env_store;
    for (const auto& [key, value] : merged) env_store.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawn returns the error number itself instead of setting errno, which is why `rc` goes
    // to strerror below. The parent then drops its copies of the child's ends; with its own copy
    // of a write end open, reading would never reach end of file.
    int rc = posix_spawn(&pid_, KELVANTO_MCP_SERVER, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // A test that fails early leaves the child running, so it is killed and reaped here. After
  // `finish`, `pid_` is -1 and this step is skipped.
  ~ServerProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    // A pipe may accept only part of the bytes, so writing resumes at `done` until everything is
    // out. This blocks while the pipe is full.
    while (done < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("write to server failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // One reply line without its line feed; nullopt when standard output ended.
  std::optional<std::string> read_line() {
    for (;;) {
      // Several replies may arrive in one read. With "a\nb\n" pending, this call returns "a" and
      // the next returns "b" without reading again.
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[65536];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A read error counts as the end too. An unfinished line stays in `pending_`, and `finish`
      // still returns it.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string request(const std::string& line) {
    send(line + "\n");
    auto reply = read_line();
    if (!reply) throw std::runtime_error("server closed its output");
    return *reply;
  }

  // The server's next reply then meets a closed pipe.
  void close_output_for_test() {
    if (out_ >= 0) ::close(out_);
    // The replacement keeps `out_` a valid descriptor that reports end of file at once, so
    // `finish` can poll it as usual.
    out_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Closes standard input, drains both outputs and waits for the exit status.
  RunResult finish(bool close_stdin = true) {
    if (close_stdin) close_input();
    RunResult result;
    result.out = std::move(pending_);
    // Both streams are drained together. Reading one to its end first could leave the child
    // blocked on the other, full pipe.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, not just POLLIN: a hang-up without data then shows as a read
        // of 0 bytes.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll ignores negative descriptors, so a finished stream no longer wakes the loop. The
          // descriptor itself is closed by the destructor.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by signal is mapped the way shells do it: SIGKILL, number 9, becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// Feeds all of `input`, closes standard input and returns what the server said.
inline RunResult run_server(const std::vector<std::string>& args, const std::string& input,
                            const std::map<std::string, std::optional<std::string>>& env = {}) {
  ServerProcess server(args, env);
  // Small inputs fit the pipe buffer; large ones are written while replies are read.
  if (input.size() < 32768) {
    server.send(input);
    return server.finish();
  }
  // The write needs its own thread because the server may stop reading while its replies are not
  // collected. An exception leaving the thread would end the test program, so a failed write is
  // swallowed and shows up in the result instead.
  std::thread writer([&] {
    try {
      server.send(input);
    } catch (...) {
    }
    server.close_input();
  });
  // Standard input belongs to the writer here. Closing it from this thread could cut the input
  // short.
  RunResult result = server.finish(false);
  writer.join();
  return result;
}

}  // namespace kelvanto::mcp::testing
