#pragma once

#include <memory>

#include "kelvanto/detect/watcher.hpp"

namespace kelvanto::detect {

// logind's PrepareForSleep on the system bus; null when the bus cannot be reached.
std::shared_ptr<SleepSignals> make_logind_sleep_signals();

}  // namespace kelvanto::detect
