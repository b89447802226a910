/*
 * Captures what the default sink plays by recording its monitor source. The host asks the server
 * for the default sink over a short-lived connection, and that name builds a stream which opens a
 * connection of its own when started. Server callbacks run on the connection's main loop thread,
 * store what they learn under the loop's mutex and wake the waiting thread. The handler must be
 * set before the start, because the read callback uses it without that mutex.
 */
#include "pulse_system_audio.hpp"

#include <pulse/pulseaudio.h>

#include <span>

#include "pulse_loop.hpp"

namespace kelvanto::audio::pulse {
namespace {

struct ServerInfo {
  bool answered = false;
  std::string default_sink;
};

std::expected<ServerInfo, std::string> read_server_info() {
  // Declared before the loop, so on an early return the loop goes first and joins its thread; a
  // late answer cannot write into a dead query.
  struct Query {
    Loop* loop = nullptr;
    ServerInfo info;
  } query;
  auto loop = Loop::connect("kelvanto system audio");
  if (!loop) return std::unexpected(loop.error());
  query.loop = loop->get();
  {
    // Held for the request only: the callback runs under this same lock, so waiting inside the
    // scope would keep the answer out until the deadline.
    Locked locked(**loop);
    pa_operation* op = pa_context_get_server_info((*loop)->context(),
                                                  [](pa_context*, const pa_server_info* info, void* data) {
                                                    auto* q = static_cast<Query*>(data);
                                                    {
                                                      std::lock_guard lock(q->loop->mutex());
                                                      q->info.answered = true;
                                                      // A null info still counts as an answer and leaves
                                                      // the name empty, which `discover` turns into an
                                                      // empty list, not an error.
                                                      if (info && info->default_sink_name)
                                                        q->info.default_sink = info->default_sink_name;
                                                    }
                                                    q->loop->wake();
                                                  },
                                                  &query);
    if (!op) return std::unexpected((*loop)->last_error());
    pa_operation_unref(op);
  }
  if (!(*loop)->wait([&] { return query.info.answered; })) {
    return std::unexpected(std::string("the sound server did not answer within 30 s"));
  }
  // Joins the loop's thread, so the info can be read without the mutex.
  loop->reset();
  return query.info;
}

class MonitorStream final : public SystemAudioStream {
 public:
  explicit MonitorStream(std::string sink) : sink_(std::move(sink)) {}
  ~MonitorStream() override { close(); }

  void add_audio_output(AudioOutputHandler handler) override { handler_ = std::move(handler); }

  std::expected<void, std::string> start() override {
    auto loop = Loop::connect("kelvanto system audio");
    if (!loop) return std::unexpected(loop.error());
    loop_ = std::move(*loop);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    {
      Locked locked(*loop_);
      stream_ = pa_stream_new(loop_->context(), "kelvanto system audio", &spec, nullptr);
      if (!stream_) return std::unexpected(loop_->last_error());
      // Installed before connecting, which itself moves the stream to creating and reports it.
      // Without that report `state_` would still be unconnected, which does not count as good, and
      // the wait below would end at once.
      pa_stream_set_state_callback(stream_, &MonitorStream::on_state, this);
      pa_stream_set_read_callback(stream_, &MonitorStream::on_read, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      // 20 ms at 16,000 mono floats a second is 320 samples, or 1280 bytes a fragment.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
      // A monitor that may not move: an unloaded sink ends the lane instead of recording another.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      const std::string monitor = sink_ + ".monitor";
      if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
        return std::unexpected(loop_->last_error());
      }
    }
    if (!loop_->wait([&] { return state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state_); })) {
      return std::unexpected(std::string("the sound server did not answer"));
    }
    if (state_ != PA_STREAM_READY) return std::unexpected(loop_->last_error());
    return {};
  }

  std::expected<void, std::string> stop() override {
    if (loop_) tail_.drain(*loop_, stream_);
    close();
    return {};
  }

 private:
  void close() {
    // The stream goes before the loop whose lock its release takes. A second call finds no loop
    // and does nothing, so destruction after a stop is fine.
    if (loop_) release_stream(*loop_, stream_);
    loop_.reset();
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    {
      std::lock_guard lock(self->loop_->mutex());
      self->state_ = pa_stream_get_state(stream);
    }
    self->loop_->wake();
  }

  // On the main loop's thread; holes are dropped unread.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      if (bytes && self->handler_) {
        const std::span<const std::byte> buffer(static_cast<const std::byte*>(bytes), size);
        self->handler_(OutputType::audio, std::span(&buffer, 1));
      }
      // Needed for holes too: until the fragment is dropped, peek returns the same one again. The
      // handler's span points into it and must not be kept past this call.
      pa_stream_drop(stream);
      self->tail_.delivered(*self->loop_, size);
    }
  }

  std::string sink_;
  AudioOutputHandler handler_;
  std::unique_ptr<Loop> loop_;
  RecordTail tail_;
  pa_stream* stream_ = nullptr;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
};

class PulseSystemAudioHost final : public SystemAudioHost {
 public:
  std::expected<std::vector<CaptureTarget>, std::string> discover() override {
    auto info = read_server_info();
    if (!info) return std::unexpected(info.error());
    if (info->default_sink.empty()) return std::vector<CaptureTarget>{};
    return std::vector<CaptureTarget>{{info->default_sink}};
  }
  std::expected<std::shared_ptr<SystemAudioStream>, std::string> make_stream(
      const CaptureTarget& target) override {
    return std::make_shared<MonitorStream>(target.name);
  }
  // An error and a missing default sink both give false; each call asks the server anew.
  bool screen_capture_access() override {
    auto targets = discover();
    return targets && !targets->empty();
  }
};

}  // namespace

std::shared_ptr<SystemAudioHost> system_audio_host() {
  return std::make_shared<PulseSystemAudioHost>();
}

}  // namespace kelvanto::audio::pulse
