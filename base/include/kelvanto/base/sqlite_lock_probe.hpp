#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kelvanto::base {

// For tests: whether this process holds SQLite's shared lock on the database file. A child asks
// the kernel, since a process never sees its own locks in the way of a lock it wants.
inline bool holds_sqlite_shared_lock(const std::filesystem::path& database) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // SQLite's shared-lock bytes: 510 of them, two past the 1 GiB mark.
    struct flock wanted {};
    wanted.l_type = F_WRLCK;
    wanted.l_whence = SEEK_SET;
    wanted.l_start = 0x40000002;
    wanted.l_len = 510;
    const int fd = ::open(database.c_str(), O_RDWR | O_CLOEXEC);
    const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &wanted) == 0 && wanted.l_type == F_RDLCK;
    ::_exit(held ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelvanto::base
