/*
 * Flushes a descriptor to storage with fsync, retrying after signals, once an optional hook has
 * had the chance to fail the call.
 */
#include "kelvanto/platform/file_sync.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kelvanto::platform {
namespace {

std::mutex hook_mutex;
SyncFailureHook hook;

}  // namespace

void set_sync_failure_hook(SyncFailureHook new_hook) {
  std::lock_guard lock(hook_mutex);
  hook = std::move(new_hook);
}

std::error_code full_sync(int fd) {
  {
    // The hook runs under this lock, so it must not call full_sync or set_sync_failure_hook
    // itself.
    std::lock_guard lock(hook_mutex);
    if (hook) {
      if (std::error_code injected = hook(fd)) return injected;
    }
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::error_code(errno, std::system_category());
  }
  return {};
}

}  // namespace kelvanto::platform
