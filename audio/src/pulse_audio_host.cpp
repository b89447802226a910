/*
 * Lists PulseAudio's sources and sinks and opens microphone record streams. Device queries open a
 * short-lived connection and collect three answers into a snapshot; the host caches the latest
 * one, and lookups by id read that cache without asking the server, so an id has to come from a
 * listing or default call first. Each input stream owns a connection of its own and is used in the
 * order connect, play, destroy. Callbacks run on the main loop's thread and pass their results to
 * the waiting caller under the loop's mutex.
 */
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "kelvanto/audio/host_capture_sources.hpp"
#include "pulse_loop.hpp"
#include "pulse_system_audio.hpp"

namespace kelvanto::audio {
namespace {

using pulse::Locked;
using pulse::Loop;

struct Source {
  DeviceId index = 0;
  std::string name;
  std::string description;
  // True for a source that replays what a sink plays; such sources are listed by devices() but
  // refused by has_input and default_input.
  bool monitor = false;
  pa_sample_spec spec{};
};

struct Sink {
  DeviceId index = 0;
  std::string name;
  std::string description;
  Transport transport = fourcc("othr");
};

struct Snapshot {
  std::vector<Source> sources;
  std::vector<Sink> sinks;
  std::string default_source, default_sink;
};

bool contains(const char* text, std::string_view part) {
  return text && std::string_view(text).find(part) != std::string_view::npos;
}

// The first match wins, so the order matters. An HDMI port on a PCI card must be seen before the
// bus check, or it would come out as "bltn"; a device on the USB bus is "usb " whatever its port
// is called. Missing properties are null and simply do not match.
Transport sink_transport(const pa_sink_info& sink) {
  const char* api = pa_proplist_gets(sink.proplist, PA_PROP_DEVICE_API);
  const char* bus = pa_proplist_gets(sink.proplist, PA_PROP_DEVICE_BUS);
  const char* klass = pa_proplist_gets(sink.proplist, PA_PROP_DEVICE_CLASS);
  const char* port = sink.active_port ? sink.active_port->name : nullptr;
  if (contains(api, "bluez")) {
    return contains(pa_proplist_gets(sink.proplist, "bluetooth.codec"), "lc3") ? fourcc("blea")
                                                                               : fourcc("blue");
  }
  if (contains(sink.driver, "raop")) return fourcc("airp");
  if (contains(sink.driver, "combine")) return fourcc("grup");
  if (contains(sink.driver, "null-sink") || (klass && std::string_view(klass) == "abstract"))
    return fourcc("virt");
  if (bus && std::string_view(bus) == "usb") return fourcc("usb ");
  if (contains(port, "hdmi")) return fourcc("hdmi");
  if (contains(port, "displayport") || contains(port, "-dp")) return fourcc("dprt");
  if (bus && (std::string_view(bus) == "pci" || std::string_view(bus) == "platform")) return fourcc("bltn");
  return fourcc("othr");
}

std::string text_or_empty(const char* text) {
  return text ? text : "";
}

// Shared between read_snapshot and its callbacks under the loop's mutex. pending starts at 3 for
// the server info, the source list and the sink list; at 0 all three have answered.
struct SnapshotQuery {
  Loop* loop = nullptr;
  Snapshot snapshot;
  int pending = 3;
};

void add_source(Snapshot& snapshot, const pa_source_info& info) {
  snapshot.sources.push_back({info.index, text_or_empty(info.name), text_or_empty(info.description),
                              info.monitor_of_sink != PA_INVALID_INDEX, info.sample_spec});
}

void add_sink(Snapshot& snapshot, const pa_sink_info& info) {
  snapshot.sinks.push_back(
      {info.index, text_or_empty(info.name), text_or_empty(info.description), sink_transport(info)});
}

// The callback of a source or sink list: one call per entry, then one at the end.
template <typename Info, void (*Add)(Snapshot&, const Info&)>
void on_list_entry(pa_context*, const Info* info, int eol, void* data) {
  auto* query = static_cast<SnapshotQuery*>(data);
  std::lock_guard lock(query->loop->mutex());
  // eol is positive at the end and negative on an error, and info must not be read in either case.
  // A failed list thus counts as answered, with the entries it got.
  if (eol) {
    --query->pending;
    query->loop->wake();
    return;
  }
  Add(query->snapshot, *info);
}

// One round trip for the server's defaults, sources and sinks.
std::expected<Snapshot, HostError> read_snapshot() {
  SnapshotQuery query;
  // Declared after the query, so the loop (and its thread) ends first on every return.
  auto loop = Loop::connect("kelvanto devices");
  if (!loop) return std::unexpected(HostError::backend(loop.error()));
  query.loop = loop->get();
  {
    Locked locked(**loop);
    pa_context* context = (*loop)->context();
    // Dropping our reference does not cancel the request; the context keeps it going until its
    // callback has run. A null op means the request could not be made.
    auto unref = [](pa_operation* op) {
      if (op) pa_operation_unref(op);
      return op != nullptr;
    };
    bool started = unref(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<SnapshotQuery*>(data);
          {
            std::lock_guard lock(q->loop->mutex());
            // info is null when the request failed; pending still has to drop, or the caller would
            // wait for its full time.
            if (info) {
              q->snapshot.default_source = text_or_empty(info->default_source_name);
              q->snapshot.default_sink = text_or_empty(info->default_sink_name);
            }
            --q->pending;
          }
          q->loop->wake();
        },
        &query));
    started = started && unref(pa_context_get_source_info_list(
                             context, &on_list_entry<pa_source_info, add_source>, &query));
    started = started &&
              unref(pa_context_get_sink_info_list(context, &on_list_entry<pa_sink_info, add_sink>, &query));
    if (!started) return std::unexpected(HostError::backend((*loop)->last_error()));
  }
  if (!(*loop)->wait([&] { return query.pending <= 0; })) {
    return std::unexpected(HostError::backend("the sound server did not answer within 30 s"));
  }
  // Ends the loop's thread before the snapshot is moved out, so no callback can touch it any more.
  loop->reset();
  return std::move(query.snapshot);
}

HostError stream_error(int code) {
  switch (code) {
    case PA_ERR_NOENTITY:
      return HostError::gone();
    case PA_ERR_NOTSUPPORTED:
      return {HostError::Kind::StreamConfigUnsupported, {}};
    case PA_ERR_INVALID:
      return {HostError::Kind::InvalidArgument, {}};
    default:
      return HostError::backend(pa_strerror(code));
  }
}

// One record stream on its own loop. The callbacks receive this object as a raw pointer, so it
// must stay at one address while the loop runs.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<Loop> loop, InputDataCallback on_data, InputErrorCallback on_error)
      : loop_(std::move(loop)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseInputStream() override {
    // The order matters: drain needs the read callback in place to deliver the last audio,
    // release_stream then detaches the callbacks, and ending the loop stops its thread while
    // on_data_ and on_error_ still exist.
    if (loop_) tail_.drain(*loop_, stream_);
    if (loop_) pulse::release_stream(*loop_, stream_);
    loop_.reset();
  }

  std::expected<void, HostError> connect(const std::string& source, const pa_sample_spec& spec,
                                         bool dont_move) {
    {
      Locked locked(*loop_);
      stream_ = pa_stream_new(loop_->context(), "kelvanto microphone", &spec, nullptr);
      if (!stream_) return std::unexpected(stream_error(pa_context_errno(loop_->context())));
      sample_bytes_ = pa_sample_size(&spec);
      // Set before connecting, so no state change is missed.
      pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
      pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
      // About 20 ms per fragment: the default can be seconds, far more than a pooled buffer holds.
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      // At 48000 Hz with one float channel, 20 ms is 960 samples, so 3840 bytes.
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
      // Corked means no audio flows until play(). With dont_move the stream ends when its source
      // goes away instead of being moved to another one, which is what on_state reports.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                        (dont_move ? PA_STREAM_DONT_MOVE : 0));
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        return std::unexpected(stream_error(pa_context_errno(loop_->context())));
      }
    }
    // Failure states end the wait too, so a refused stream is told apart from a server that does
    // not answer.
    if (!loop_->wait([&] { return state_ == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state_); })) {
      return std::unexpected(HostError::backend("the sound server did not open the stream within 30 s"));
    }
    if (state_ != PA_STREAM_READY) return std::unexpected(stream_error(pa_context_errno(loop_->context())));
    return {};
  }

  std::expected<void, HostError> play() override {
    {
      Locked locked(*loop_);
      pa_operation* op = pa_stream_cork(
          stream_, 0,
          [](pa_stream*, int success, void* data) {
            auto* self = static_cast<PulseInputStream*>(data);
            {
              std::lock_guard lock(self->loop_->mutex());
              self->uncorked_ = success ? 1 : -1;
            }
            self->loop_->wake();
          },
          this);
      if (!op) return std::unexpected(stream_error(pa_context_errno(loop_->context())));
      pa_operation_unref(op);
    }
    // A stream that dies meanwhile may get no answer, so its state ends the wait as well;
    // uncorked_ is then still 0 and the device counts as gone.
    if (!loop_->wait([&] { return uncorked_ != 0 || !PA_STREAM_IS_GOOD(state_); })) {
      return std::unexpected(HostError::backend("the sound server did not start the stream within 30 s"));
    }
    if (uncorked_ != 1) return std::unexpected(HostError::gone());
    return {};
  }

 private:
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    bool was_ready = false;
    {
      std::lock_guard lock(self->loop_->mutex());
      // Read before it is overwritten: only a stream that had been ready is reported here, while a
      // failure during opening is returned by connect().
      was_ready = self->state_ == PA_STREAM_READY;
      self->state_ = state;
    }
    self->loop_->wake();
    // A removed device ends a stream that may not move; report it once.
    if (was_ready && !PA_STREAM_IS_GOOD(state) && !self->reported_.exchange(true))
      self->on_error_(HostError::gone());
  }

  // On the main loop's thread: no allocation, lock or log here.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    const void* bytes = nullptr;
    std::size_t size = 0;
    // On an error the readable size is (size_t)-1, which passes this test; the failing peek then
    // ends the loop.
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &size) < 0) return;
      if (size == 0) return;
      // Null bytes with a size mark a hole in the stream: nothing is delivered, but it is still
      // dropped and counted. The count passed on is samples over all channels, not frames: 7680
      // bytes of stereo float are 1920 samples.
      if (bytes) self->on_data_(bytes, size / self->sample_bytes_);
      pa_stream_drop(stream);
      // Counted only after on_data_ has returned, so a waiting drain() does not take audio as
      // delivered too early.
      self->tail_.delivered(*self->loop_, size);
    }
  }

  std::unique_ptr<Loop> loop_;
  pulse::RecordTail tail_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  std::size_t sample_bytes_ = 4;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;
  // 0 until the server answers play(), then 1 for success or -1 for a refusal.
  int uncorked_ = 0;
  std::atomic<bool> reported_{false};
};

class PulseAudioHost final : public AudioHost {
 public:
  std::expected<std::vector<DeviceId>, HostError> devices() override {
    auto snapshot = refresh();
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<DeviceId> ids;
    for (const auto& source : snapshot->sources) ids.push_back(source.index);
    return ids;
  }
  std::optional<std::string> device_name(DeviceId id) override {
    auto source = find_source(id);
    // Gives the readable description; the name is what the server knows the source by, and
    // open_input connects with that.
    return source ? std::optional(source->description) : std::nullopt;
  }
  bool has_input(DeviceId id) override {
    auto source = find_source(id);
    return source && !source->monitor;
  }
  std::optional<DeviceId> default_input() override {
    auto snapshot = refresh();
    if (!snapshot) return std::nullopt;
    for (const auto& source : snapshot->sources) {
      // When the server's default is a monitor, the answer is no input at all rather than a
      // recording of the output.
      if (source.name == snapshot->default_source && !source.monitor) return source.index;
    }
    return std::nullopt;
  }
  std::optional<DeviceId> default_output() override {
    auto snapshot = refresh();
    if (!snapshot) return std::nullopt;
    for (const auto& sink : snapshot->sinks) {
      if (sink.name == snapshot->default_sink) return sink.index;
    }
    return std::nullopt;
  }
  std::optional<std::string> output_name(DeviceId id) override {
    auto sink = find_sink(id);
    return sink ? std::optional(sink->description) : std::nullopt;
  }
  std::optional<Transport> transport(DeviceId id) override {
    auto sink = find_sink(id);
    return sink ? std::optional(sink->transport) : std::nullopt;
  }
  std::expected<DeviceFormat, HostError> input_format(DeviceId id) override {
    auto source = find_source(id);
    if (!source) return std::unexpected(HostError::gone());
    // The server converts: anything but 16-bit is read as float.
    const SampleFormat format =
        source->spec.format == PA_SAMPLE_S16LE ? SampleFormat::I16 : SampleFormat::F32;
    return DeviceFormat{source->spec.rate, source->spec.channels, format};
  }
  std::expected<void, HostError> buffer_size_range(DeviceId id) override {
    if (!find_source(id)) return std::unexpected(HostError::gone());
    return {};
  }
  std::expected<std::unique_ptr<InputStream>, HostError> open_input(DeviceId id, DeviceFormat format,
                                                                    InputDataCallback on_data,
                                                                    InputErrorCallback on_error,
                                                                    bool watch_alive) override {
    auto source = find_source(id);
    if (!source) return std::unexpected(HostError::gone());
    if (format.format != SampleFormat::F32 && format.format != SampleFormat::I16) {
      return std::unexpected(HostError{HostError::Kind::StreamConfigUnsupported, {}});
    }
    pa_sample_spec spec{format.format == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE,
                        format.rate, static_cast<std::uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&spec))
      return std::unexpected(HostError{HostError::Kind::StreamConfigUnsupported, {}});
    auto loop = Loop::connect("kelvanto microphone");
    if (!loop) return std::unexpected(HostError::backend(loop.error()));
    auto stream =
        std::make_unique<PulseInputStream>(std::move(*loop), std::move(on_data), std::move(on_error));
    // On failure the stream is destroyed on return, which ends its connection as well.
    if (auto connected = stream->connect(source->name, spec, watch_alive); !connected) {
      return std::unexpected(connected.error());
    }
    return stream;
  }

 private:
  // A failed query leaves the previous snapshot in place. The lock is taken only after the query,
  // which can block for long, so lookups are not held up by it.
  std::expected<Snapshot, HostError> refresh() {
    auto snapshot = read_snapshot();
    if (!snapshot) return snapshot;
    std::lock_guard lock(mutex_);
    snapshot_ = *snapshot;
    return snapshot;
  }
  // Returns a copy, because refresh() may replace the list as soon as the lock is released.
  std::optional<Source> find_source(DeviceId id) {
    std::lock_guard lock(mutex_);
    for (const auto& source : snapshot_.sources) {
      if (source.index == id) return source;
    }
    return std::nullopt;
  }
  std::optional<Sink> find_sink(DeviceId id) {
    std::lock_guard lock(mutex_);
    for (const auto& sink : snapshot_.sinks) {
      if (sink.index == id) return sink;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace

AudioHosts pulse_audio_hosts() {
  return {std::make_shared<PulseAudioHost>(), pulse::system_audio_host()};
}

}  // namespace kelvanto::audio
