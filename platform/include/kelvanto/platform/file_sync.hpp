#pragma once

#include <functional>
#include <system_error>

namespace kelvanto::platform {

// Flushes the file's data and metadata to the device (fsync), retried when interrupted.
// Linux has no separate "full" flush: fsync also empties the drive cache on common filesystems.
std::error_code full_sync(int fd);

// For fault tests: while set, `full_sync` calls the hook first and fails with the code it
// returns when that code is not empty. Pass an empty function to remove it.
using SyncFailureHook = std::function<std::error_code(int fd)>;
void set_sync_failure_hook(SyncFailureHook hook);

}  // namespace kelvanto::platform
