/*
 * Starts child processes and ties the life of each to a Child object. recorder() turns a list of
 * properties into a parecord command line and returns the owning Child. The process then runs
 * until stop() or the destructor ends it, so a test ends its "meeting" by stopping or dropping the
 * object.
 */
#pragma once

// Recording clients of the private sound server that stand in for meeting applications.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace kelvanto::app::testing {

// A child program started without a shell, killed and reaped by its pid.
class Child {
 public:
  Child(std::vector<std::string> args, std::map<std::string, std::string> extra_env = {}) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // Inherited entries that extra_env overrides are left out, so each overridden name appears
      // once, with the new value.
      if (!extra_env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    // These pointers lead into the strings of env_text and args, so neither vector may change
    // before the spawn.
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // On failure pid_ is reset, because its content is then unspecified and stop() would signal
    // it.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child and waits until it is gone. Clearing pid_ afterwards makes a second stop(),
    // such as the destructor's, do nothing instead of hitting a reused pid.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Tells that the spawn worked and stop() hasn't run; the process itself isn't asked.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline std::unique_ptr<Child> recorder(const std::vector<std::string>& properties,
                                       std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args{"parecord", "--raw", "--format=s16le", "--rate=16000", "--channels=1"};
  for (const auto& p : properties) args.push_back("--property=" + p);
  return std::make_unique<Child>(args, std::move(env));
}

}  // namespace kelvanto::app::testing
