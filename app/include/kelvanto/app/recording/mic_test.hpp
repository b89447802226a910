#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "kelvanto/audio/mic_capture.hpp"

namespace kelvanto::app {

// The running microphone test: its own capture, the thread that meters what it delivers, and
// the token that tells its events from an older test's.
struct MicTest {
  MicTest() = default;
  MicTest(const MicTest&) = delete;
  MicTest& operator=(const MicTest&) = delete;
  // Releases the capture and waits for the meter, so no level event follows.
  ~MicTest();

  std::unique_ptr<audio::MicCapture> capture;
  std::thread meter;
  std::chrono::steady_clock::time_point started;
  std::uint64_t token = 0;
};

}  // namespace kelvanto::app
