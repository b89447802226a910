/*
 * Lets only one instance at a time work on a data folder, by holding an exclusive flock on a file
 * inside it. The file's text tells who holds the lock, first the pid and later the bridge address
 * too, and a refused instance quotes it in its error. The text is only informative; the lock
 * itself decides.
 */
#include "kelvanto/app/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvanto/base/file_read.hpp"
#include "kelvanto/platform/data_dir.hpp"

namespace kelvanto::app {
namespace {

constexpr std::string_view kInstanceLockName = "instance.lock";

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::acquire(const std::filesystem::path& data_dir) {
  if (auto made = platform::create_private_dir(data_dir); !made) {
    return std::unexpected(
        fmt::format("cannot create the data folder {}: {}", data_dir.string(), made.error().message()));
  }
  const std::filesystem::path path = data_dir / kInstanceLockName;
  // Never handed to the programs this one starts: their lock would outlive it.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  int locked = 0;
  // Does not wait for the holder; only a call interrupted by a signal is repeated.
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    // EWOULDBLOCK means the lock is held elsewhere; any other error is a failure of the locking
    // itself.
    if (errno != EWOULDBLOCK) {
      return std::unexpected(fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno)));
    }
    // A holder that has not written its line yet, or a failed read, ends up as "pid unknown" in
    // the message.
    const auto holder = base::read_whole_file(path, 4096);
    std::string said = holder ? *holder : std::string();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\0')) said.pop_back();
    return std::unexpected(fmt::format("another instance of kelvanto runs on the data folder {} ({})",
                                       data_dir.string(), said.empty() ? "pid unknown" : said));
  }
  InstanceLock lock(std::move(fd));
  // Written only once the lock is held, or a refused instance would overwrite the holder's line.
  lock.write_holder(fmt::format("pid {}", ::getpid()));
  return lock;
}

void InstanceLock::record_bridge(std::string_view url) {
  // Drops everything from "/?" on, so query parameters do not reach the file: "abc/?d" becomes
  // "abc". Without that mark the whole text is kept.
  const std::string_view address = url.substr(0, url.find("/?"));
  write_holder(fmt::format("pid {}, bridge {}", ::getpid(), address));
}

void InstanceLock::write_holder(std::string_view text) {
  // In place: the lock belongs to this file, which a replaced one would not be.
  const std::string line = std::string(text) + "\n";
  // Emptied first, so a shorter line leaves no tail of the longer one before it.
  if (::ftruncate(fd_.get(), 0) != 0) return;
  (void)::pwrite(fd_.get(), line.data(), line.size(), 0);
}

}  // namespace kelvanto::app
