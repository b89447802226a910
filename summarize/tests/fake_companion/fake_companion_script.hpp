#pragma once

// Test-side helper for the scripted fake companion (see fake_companion.cpp for the script
// actions): writes the script, points the environment at it and reads back what each start
// recorded. Children started while it lives inherit the two variables.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::testing {

class FakeCompanionScript {
 public:
  explicit FakeCompanionScript(const std::string& script) {
    std::filesystem::create_directories(record_dir());
    std::ofstream(script_path()) << script;
    ::setenv("KELVANTO_FAKE_COMPANION_SCRIPT", script_path().c_str(), 1);
    ::setenv("KELVANTO_FAKE_COMPANION_RECORD", record_dir().c_str(), 1);
  }
  ~FakeCompanionScript() {
    ::unsetenv("KELVANTO_FAKE_COMPANION_SCRIPT");
    ::unsetenv("KELVANTO_FAKE_COMPANION_RECORD");
  }
  FakeCompanionScript(const FakeCompanionScript&) = delete;
  FakeCompanionScript& operator=(const FakeCompanionScript&) = delete;

  // For a program that passes its own environment on (the variables are then set for it).
  std::map<std::string, std::string> variables() const {
    return {{"KELVANTO_FAKE_COMPANION_SCRIPT", script_path().string()},
            {"KELVANTO_FAKE_COMPANION_RECORD", record_dir().string()}};
  }

  std::filesystem::path script_path() const { return dir_.path() / "script"; }
  std::filesystem::path record_dir() const { return dir_.path() / "record"; }

  int starts() const {
    int n = 0;
    while (std::filesystem::exists(start_dir(n + 1))) ++n;
    return n;
  }
  std::string request(int start, int k) const { return read(start_dir(start) / ("request-" + std::to_string(k))); }
  bool has_request(int start, int k) const {
    return std::filesystem::exists(start_dir(start) / ("request-" + std::to_string(k)));
  }
  std::vector<std::string> argv(int start) const { return split(read(start_dir(start) / "argv")); }
  // The start's environment as name → value.
  std::map<std::string, std::string> env(int start) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : split(read(start_dir(start) / "env"))) {
      const auto eq = entry.find('=');
      out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return out;
  }
  pid_t pid(int start) const { return static_cast<pid_t>(std::stol(read(start_dir(start) / "pid"))); }
  // The grandchild "holder" started, once recorded (waits up to `limit`); 0 when it never was.
  pid_t holder_pid(int start, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto path = start_dir(start) / "holder-pid";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string text = read(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

 private:
  std::filesystem::path start_dir(int start) const { return record_dir() / ("start-" + std::to_string(start)); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    for (const char c : text) {
      if (c == '\0') {
        out.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
    return out;
  }

  base::TempDir dir_;
};

// Running (not gone and not a zombie).
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// Waits up to `limit` for the process to stop running.
inline bool wait_not_running(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (process_running(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_running(pid);
}

}  // namespace kelvanto::testing
