#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::base {

// Linux keeps at most 15 bytes of a thread name.
inline constexpr std::size_t kOsThreadNameLimit = 15;

// Names the calling thread: the OS gets the name cut to 15 bytes (at a character boundary),
// the full name is kept in a process-wide registry until the thread ends.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, else the OS name.
std::string current_thread_name();

// The full name registered for the thread with kernel id `tid`.
std::optional<std::string> registered_thread_name(pid_t tid);

// The full names of all live named threads.
std::vector<std::string> registered_thread_names();

// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace kelvanto::base
