#include "pulse_loop.hpp"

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
    if (loop_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_) {
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

void release_stream(Loop& loop, pa_stream*& stream) {
  if (!stream) return;
  Locked locked(loop);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace kelvanto::audio::pulse
