/*
 * Prepares speech audio for benchmarks and reads what a process has used. speech() has run()
 * synthesise one WAV per directory, then convert it with sox on each call; read_raw() loads a raw
 * file as samples. cpu_seconds() and rss_kib() return readings at one moment, so the cost of some
 * work is the difference between two calls.
 */
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelvanto::audio::bench {

// Runs a program without a shell and waits for it; false when it could not run or failed.
inline bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class T>
std::vector<T> read_raw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The division drops a trailing partial sample: 10 bytes read as float give 2. A file that
  // cannot be opened gives an empty vector.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// A minute or so of synthetic English speech from espeak-ng, converted by sox into the raw
// format `sox_args` names (e.g. {"-t", "f32", "-r", "48000", "-c", "2"}).
inline std::filesystem::path speech(const std::filesystem::path& dir, const std::string& name,
                                    const std::vector<std::string>& sox_args) {
  const auto wav = dir / "speech.wav";
  // Later calls with the same directory reuse this WAV, so a changed text takes effect only once
  // the old file is gone.
  if (!std::filesystem::exists(wav)) {
    const std::string text =
        "Good morning everyone, thanks for joining the weekly planning meeting. Let us start with the budget "
        "for the "
        "next quarter, then review the open action items from last week, and finish with the hiring plan. "
        "Maria, "
        "could you walk us through the numbers? The marketing spend came in about ten percent under the "
        "forecast, "
        "while the infrastructure costs went up because of the new data center. We agreed to revisit the "
        "vendor "
        "contracts before the end of the month, and Peter will send a summary to the whole team by Friday.";
    if (!run({"espeak-ng", "-s", "150", "-w", wav.string(), text}))
      throw std::runtime_error("espeak-ng failed");
  }
  const auto out = dir / name;
  std::vector<std::string> argv{"sox", wav.string()};
  // sox applies format options to the file named after them, so these must sit between input and
  // output.
  argv.insert(argv.end(), sox_args.begin(), sox_args.end());
  argv.push_back(out.string());
  if (!run(argv)) throw std::runtime_error("sox failed");
  return out;
}

// User plus system time; `who` is a getrusage selector, and RUSAGE_CHILDREN covers only children
// already waited for, as run() does.
inline double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline std::uint64_t rss_kib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts pages: with 4096-byte pages, 2500 resident pages give 2500 * 4 = 10000 KiB.
  return resident * (static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024);
}

}  // namespace kelvanto::audio::bench
