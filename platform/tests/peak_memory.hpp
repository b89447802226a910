#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kelvanto::platform::testing {

// The peak resident memory (VmHWM) of a running process in KiB; -1 when it cannot be read.
inline long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace kelvanto::platform::testing
