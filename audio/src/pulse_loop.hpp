#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    return wait_until(deadline(), done);
  }
  template <typename Done>
  bool wait_until(std::chrono::steady_clock::time_point until, Done done) {
    std::unique_lock lock(mutex_);
    return ready_.wait_until(lock, until, done);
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

// What a record stream has handed over. At stop, `drain` waits until what the server had captured
// by then (in the source and in the stream's buffer) has been read, so a stream closed right after
// a sound still delivers it: for as long as data keeps coming, at most kLongest in all, giving up
// after kStall without any.
class RecordTail {
 public:
  // On the loop's thread after each fragment; takes the loop's mutex only while a drain waits.
  void delivered(Loop& loop, std::size_t bytes) {
    read_.fetch_add(bytes, std::memory_order_release);
    if (!draining_.load(std::memory_order_acquire)) return;
    { std::lock_guard lock(loop.mutex()); }
    loop.wake();
  }
  void drain(Loop& loop, pa_stream* stream);

 private:
  static constexpr std::chrono::milliseconds kStall{250};
  static constexpr std::chrono::milliseconds kLongest{2000};

  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> draining_{false};
};

// Silences, disconnects and releases a record stream under the loop's lock; none is fine.
void release_stream(Loop& loop, pa_stream*& stream);

}  // namespace kelvanto::audio::pulse
