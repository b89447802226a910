#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace kelvanto::audio::pulse {

// One connection to the sound server with a main loop thread of its own. Every wait on the
// server is bounded by the capture wait; destroying the loop joins its thread, so no callback
// runs afterwards.
class Loop {
 public:
  // Never starts a server ("no server" when none runs).
  static std::expected<std::unique_ptr<Loop>, std::string> connect(const char* client_name);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_threaded_mainloop* main_loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Callbacks change the waited-for state under `mutex()` and then call `wake()`.
  std::mutex& mutex() { return mutex_; }
  void wake() { ready_.notify_all(); }
  // False when the deadline passed first.
  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, deadline(), done);
  }
  std::string last_error();

 private:
  Loop() = default;
  static std::chrono::steady_clock::time_point deadline();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  pa_context_state_t state_ = PA_CONTEXT_UNCONNECTED;
};

// Holds the main loop's lock for a scope.
class Locked {
 public:
  explicit Locked(Loop& loop) : loop_(loop.main_loop()) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Silences, disconnects and releases a record stream under the loop's lock; none is fine.
void release_stream(Loop& loop, pa_stream*& stream);

}  // namespace kelvanto::audio::pulse
