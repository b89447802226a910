/*
 * Runs a PulseAudio connection on a thread of its own and lets record streams deliver their last
 * audio before they end. connect() returns a loop only once the server has accepted the
 * connection. To end a stream, drain() first waits for audio still on its way, then release_stream
 * detaches it, and the loop is destroyed last.
 */
#include "pulse_loop.hpp"

#include <algorithm>

#include "kelvanto/audio/input_devices.hpp"

namespace kelvanto::audio::pulse {

std::chrono::steady_clock::time_point Loop::deadline() {
  return std::chrono::steady_clock::now() + capture_wait();
}

std::expected<std::unique_ptr<Loop>, std::string> Loop::connect(const char* client_name) {
  std::unique_ptr<Loop> loop(new Loop);
  loop->loop_ = pa_threaded_mainloop_new();
  if (!loop->loop_) return std::unexpected(std::string("could not create the main loop"));
  // Meeting detection knows our own streams by this identifier and never counts them.
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ing.kelvanto.app");
  loop->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop->loop_), client_name, props);
  pa_proplist_free(props);
  if (!loop->context_) return std::unexpected(std::string("could not create a context"));
  // Set before connecting, so no state is missed. The pointer stays valid when the unique_ptr is
  // returned, as the Loop itself does not move.
  pa_context_set_state_callback(
      loop->context_,
      [](pa_context* context, void* data) {
        auto* self = static_cast<Loop*>(data);
        {
          std::lock_guard lock(self->mutex_);
          self->state_ = pa_context_get_state(context);
        }
        self->wake();
      },
      loop.get());
  // NOAUTOSPAWN makes this fail when no server runs instead of starting one.
  if (pa_context_connect(loop->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(loop->last_error());
  }
  if (pa_threaded_mainloop_start(loop->loop_) < 0)
    return std::unexpected(std::string("could not start the main loop"));
  const bool answered =
      loop->wait([&] { return loop->state_ == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(loop->state_); });
  if (!answered) return std::unexpected(std::string("the sound server did not answer within 30 s"));
  if (loop->state_ != PA_CONTEXT_READY) return std::unexpected(loop->last_error());
  return loop;
}

std::string Loop::last_error() {
  return pa_strerror(pa_context_errno(context_));
}

Loop::~Loop() {
  if (context_) {
    // The thread may still be running, so the context is touched under its lock. The callback goes
    // first, so that disconnecting does not call into an object being destroyed.
    if (loop_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    // Stopping waits for the thread to end, so the lock must not be held here.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

void RecordTail::drain(Loop& loop, pa_stream* stream) {
  if (!stream) return;
  draining_.store(true, std::memory_order_release);
  struct Update {
    Loop* loop;
    bool answered = false;
  } update{&loop};
  pa_operation* op = nullptr;
  {
    Locked locked(loop);
    // A stream that is not ready or is corked has no more audio to wait for.
    if (pa_stream_get_state(stream) != PA_STREAM_READY || pa_stream_is_corked(stream) == 1) return;
    op = pa_stream_update_timing_info(
        stream,
        [](pa_stream*, int, void* data) {
          auto* u = static_cast<Update*>(data);
          {
            std::lock_guard lock(u->loop->mutex());
            u->answered = true;
          }
          u->loop->wake();
        },
        &update);
    if (!op) return;
  }
  const auto asked = std::chrono::steady_clock::now();
  const bool answered = loop.wait_until(asked + kStall, [&] { return update.answered; });
  {
    // An unanswered update must not call back into this frame later.
    Locked locked(loop);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!answered) return;
  std::uint64_t target = 0;
  {
    Locked locked(loop);
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0) return;
    // Bytes handed over so far plus those on the way. With 100000 read and 50 ms pending at 48000
    // Hz mono float, the target is 100000 + 9600 = 109600.
    target = read_.load(std::memory_order_acquire) +
             (negative ? 0 : pa_usec_to_bytes(latency, pa_stream_get_sample_spec(stream)));
  }
  // A busy server hands the backlog over slower than real time: wait while it keeps arriving.
  const auto last = asked + kLongest;
  for (std::uint64_t seen = read_.load(std::memory_order_acquire); seen < target;) {
    const auto until = std::min(std::chrono::steady_clock::now() + kStall, last);
    loop.wait_until(until, [&] {
      const std::uint64_t now = read_.load(std::memory_order_acquire);
      return now >= target || now != seen;
    });
    const std::uint64_t now = read_.load(std::memory_order_acquire);
    // Gives up when a whole kStall passes without new bytes, or once kLongest has gone by since
    // the request, which bounds the wait.
    if (now == seen || std::chrono::steady_clock::now() >= last) return;
    seen = now;
  }
}

void release_stream(Loop& loop, pa_stream*& stream) {
  if (!stream) return;
  Locked locked(loop);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  // Cleared through the reference, so a second call returns at once.
  stream = nullptr;
}

}  // namespace kelvanto::audio::pulse
