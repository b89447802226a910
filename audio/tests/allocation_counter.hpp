#pragma once

#include <cstddef>

namespace kelvanto::audio::testing {

// Calls of the global operator new made by the current thread since it started.
extern thread_local std::size_t allocations_on_this_thread;

}  // namespace kelvanto::audio::testing
