#pragma once

#include <chrono>
#include <string>

namespace kelvanto::app::pipeline {

// A duration with its unit, as the pass's timing lines print it: "12.403s", "950.2ms", "80µs".
std::string duration_text(std::chrono::steady_clock::duration duration);

}  // namespace kelvanto::app::pipeline
