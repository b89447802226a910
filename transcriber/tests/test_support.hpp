/*
 * Supplies shared fixtures for the tests: PCM audio files, ways to run other programs and
 * environment variables set for a scope. Since run hands its string to the shell, paths go through
 * quoted before they are joined into a command, while run_to_end takes its arguments as separate
 * strings.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/program_run.hpp"

namespace kelvanto::transcriber::testing {

using base::TempDir;

// A 16-bit PCM WAV file of the given interleaved samples.
inline void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                      std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data, so 1000 stereo
  // frames give 4000 data bytes and 4036 here.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
}

inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command ended by a signal has no exit code, so it gives -1 and still fails a comparison with
  // 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end, its output and error read apart. One that cannot start fails the test
// and counts as ended without a code.
inline platform::ProgramRun run_to_end(platform::SpawnOptions options) {
  auto run = platform::run_program(std::move(options), std::nullopt, {});
  EXPECT_TRUE(run) << run.error().message();
  return run ? std::move(*run) : platform::ProgramRun{.status = platform::ExitStatus{}};
}

// Single quotes keep a path with spaces as one shell word; the path itself must not contain a
// single quote.
inline std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// Scoped environment variable.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv. An empty optional means
    // the variable was unset, which differs from set to an empty text.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kelvanto::transcriber::testing
