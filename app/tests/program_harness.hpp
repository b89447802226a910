#pragma once

// Starts the real `kelvanto` program headless with a loopback bridge and talks to it over HTTP.

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::app::testing {

using base::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct ProgramEnvironment {
  // Variables set for the child on top of a clean base (PATH only, which a PATH given here
  // replaces); an empty value unsets nothing, it is passed as empty.
  std::map<std::string, std::string> variables;
  // Runs the child under this user id (needs root), for a user without an account entry.
  std::optional<uid_t> user;
  // Another copy of the program (one with companions beside it); the built one when empty.
  std::optional<std::filesystem::path> binary;
  // The child's working folder; this process's when empty.
  std::optional<std::filesystem::path> cwd;
};

// One run of the program. The destructor kills it if it is still running.
class Program {
 public:
  explicit Program(const ProgramEnvironment& environment,
                   std::vector<std::string> args = {"--headless", "--bridge", "127.0.0.1:0"}) {
    stderr_path_ = std::filesystem::temp_directory_path() /
                   ("kelvanto-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_text;
    if (!environment.variables.contains("PATH")) env_text.push_back("PATH=/usr/bin:/bin");
    for (const auto& [name, value] : environment.variables) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = environment.binary ? environment.binary->string() : KELVANTO_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string err_path = stderr_path_.string();
    const std::string cwd = environment.cwd ? environment.cwd->string() : std::string();

    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      if (environment.user && setuid(*environment.user) != 0) _exit(126);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    stdout_fd_ = out[0];
  }

  ~Program() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    std::error_code ignored;
    std::filesystem::remove(stderr_path_, ignored);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the "bridge: URL" line; false when the program ends or stays silent first.
  bool wait_for_bridge(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto newline = output_.find('\n'); newline != std::string::npos) {
        const std::string line = output_.substr(0, newline);
        constexpr std::string_view kPrefix = "bridge: http://";
        if (!line.starts_with(kPrefix)) return false;
        const auto rest = line.substr(kPrefix.size());
        const auto colon = rest.find(':');
        const auto slash = rest.find('/');
        host_ = rest.substr(0, colon);
        port_ = std::stoi(rest.substr(colon + 1, slash - colon - 1));
        token_ = rest.substr(rest.find("token=") + 6);
        return true;
      }
      pollfd fd{stdout_fd_, POLLIN, 0};
      if (poll(&fd, 1, 100) > 0) {
        char buffer[512];
        const auto got = read(stdout_fd_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    return false;
  }

  // The exit status, once the program has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return exit_status_;
  }

  // Everything written on standard output until the program closes it (ends), within `timeout`.
  std::string output(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{stdout_fd_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[512];
      const auto got = read(stdout_fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return output_;
  }

  std::string error_output() const { return read_file(stderr_path_); }
  // True once the program's log holds `text`, looking for ten seconds.
  bool wait_for_log(std::string_view text) const {
    for (int i = 0; i < 500; ++i) {
      if (error_output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& token() const { return token_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  httplib::Client client() const {
    httplib::Client client(host_, port_);
    client.set_read_timeout(20, 0);
    return client;
  }

  // POST /invoke/<command> with the token; the parsed reply object ({"ok": …} or {"error": …}).
  nlohmann::json invoke(const std::string& command, const std::string& body = "{}") const {
    return invoke_as<nlohmann::json>(command, body);
  }
  // The same, keeping the keys in the order the program wrote them.
  nlohmann::ordered_json invoke_ordered(const std::string& command, const std::string& body = "{}") const {
    return invoke_as<nlohmann::ordered_json>(command, body);
  }

 private:
  template <class Json>
  Json invoke_as(const std::string& command, const std::string& body) const {
    auto http = client();
    httplib::Headers headers{{"Authorization", "Bearer " + token_}};
    const auto response = http.Post(("/invoke/" + command).c_str(), headers, body, "application/json");
    if (!response || response->status != 200) return Json{{"http_failure", true}};
    return Json::parse(response->body);
  }

  static int& counter() {
    static int value = 0;
    return value;
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string output_;
  std::filesystem::path stderr_path_;
  std::optional<int> exit_status_;
  std::string host_;
  int port_ = 0;
  std::string token_;
};

// Reads GET /events on its own thread and keeps what arrives.
class EventStream {
 public:
  explicit EventStream(const Program& program) : client_(program.client()) {
    reader_ = std::thread([this, path = "/events?token=" + program.token()] {
      client_.Get(path.c_str(), [&](const char* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        text_.append(data, length);
        connected_ = true;
        return !stop_;
      });
    });
  }
  ~EventStream() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();
    reader_.join();
  }

  // Waits until the stream is live, so events emitted afterwards are seen.
  bool wait_connected() {
    return wait_for([this] { return connected_; });
  }

  // Everything received so far.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

  // Waits for an "event: NAME" block; its data line. Events behind slow peers (the sound server,
  // the accessibility bus) may be given longer than the default.
  std::optional<std::string> wait_event(const std::string& name,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::optional<std::string> data;
    wait_for(
        [&] {
          const auto at = text_.find("event: " + name + "\ndata: ");
          if (at == std::string::npos) return false;
          const auto start = at + name.size() + 14;
          data = text_.substr(start, text_.find('\n', start) - start);
          return true;
        },
        limit);
    return data;
  }

 private:
  template <class Predicate>
  bool wait_for(Predicate ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (ready()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  httplib::Client client_;
  std::mutex mutex_;
  std::string text_;
  bool connected_ = false;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace kelvanto::app::testing
