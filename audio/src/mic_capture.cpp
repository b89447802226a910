/*
 * Records from a microphone in two stages, each on its own thread so that a hung audio driver
 * cannot block the caller for good. start() first has a preparation thread look up the device and
 * its format, then a second thread that opens the stream, reports over a channel and keeps the
 * stream until told to stop. Both threads do their device work under the shared setup lock.
 * Samples go through Converter to the lane callback as floats, and the stop sender held in
 * running_ keeps the stream open.
 */
#include "kelvanto/audio/mic_capture.hpp"

#include <system_error>
#include <vector>

#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_audio::mic";
constexpr std::string_view kDefaultName = "default input";
constexpr std::string_view kBusy = "microphone device setup is busy; wait a moment and try recording again";

struct PreparedInput {
  std::string device_name;
  DeviceFormat config;
  bool fell_back_to_default = false;
};

using Prepared = std::expected<PreparedInput, CaptureError>;
using Ready = std::expected<void, CaptureError>;

// Looks up and checks the device without opening a stream. The lock wait is bounded, so a caller
// stuck in device setup elsewhere leads to the busy error instead of an endless wait.
Prepared open_input_device(AudioHost& host, const std::optional<std::string>& requested) {
  std::unique_lock lock(device_setup_lock(), std::defer_lock);
  if (!lock.try_lock_for(capture_wait())) return std::unexpected(CaptureError::stream(kBusy));
  auto resolved = resolve_input_device(host, requested);
  if (!resolved) return std::unexpected(resolved.error());
  PreparedInput prepared{host.device_name(resolved->device).value_or(std::string(kDefaultName)),
                         {},
                         resolved->fell_back_to_default};
  // This loopback driver reports a format it does not deliver.
  if (prepared.device_name == "BlackHole 2ch") {
    prepared.config = {48000, 2, SampleFormat::F32};
    return prepared;
  }
  auto format = host.input_format(resolved->device);
  if (!format) return std::unexpected(CaptureError::device(format.error().message()));
  if (format->format != SampleFormat::F32 && format->format != SampleFormat::I16) {
    return std::unexpected(CaptureError::device("The requested stream type is not supported by the device."));
  }
  // The range itself is not used; only a device that fails to answer the query matters here.
  if (auto range = host.buffer_size_range(resolved->device); !range) {
    return std::unexpected(CaptureError::device(range.error().message()));
  }
  prepared.config = *format;
  return prepared;
}

// Owned by the stream's data callback; the conversion buffer keeps its capacity between buffers.
struct Converter {
  LaneCallback callback;
  SampleFormat format;
  std::vector<float> buffer;

  void operator()(const void* data, std::size_t samples) {
    // Float input is passed on directly, with no copy; the other formats go through the buffer
    // first.
    if (format == SampleFormat::F32) {
      callback(std::span(static_cast<const float*>(data), samples));
      return;
    }
    buffer.clear();
    if (buffer.capacity() < samples) buffer.reserve(samples);
    if (format == SampleFormat::I16) {
      const auto* in = static_cast<const std::int16_t*>(data);
      // 32767 becomes exactly 1.0, and -32768 lands just below -1.0.
      for (std::size_t i = 0; i < samples; ++i) buffer.push_back(static_cast<float>(in[i]) / 32767.0f);
    } else {
      const auto* in = static_cast<const std::uint16_t*>(data);
      for (std::size_t i = 0; i < samples; ++i) {
        // Centred on 32767, which becomes 0.0; 0 becomes -1.0 and 65535 lands just above 1.0.
        // Widening to 32 bits first makes room for the negative results.
        buffer.push_back(static_cast<float>(static_cast<std::int32_t>(in[i]) - 32767) / 32767.0f);
      }
    }
    callback(std::span<const float>(buffer));
  }
};

// Body of the stream thread. Every path sends exactly one answer on ready: an error before
// returning, or success once the stream plays.
void run_input_stream(std::shared_ptr<AudioHost> host, base::Sender<Ready> ready,
                      base::Receiver<std::monostate> stop, std::string device_name, DeviceFormat config,
                      LaneCallback callback) {
  std::unique_lock lock(device_setup_lock(), std::defer_lock);
  if (!lock.try_lock_for(capture_wait())) {
    (void)ready.send(std::unexpected(CaptureError::stream(kBusy)));
    return;
  }
  auto fail = [&](CaptureError error) { (void)ready.send(std::unexpected(std::move(error))); };
  // The device is looked up again by the name found in preparation, because the id is not carried
  // over. If it has disappeared since, or had no name of its own, this normally ends at the
  // default input.
  auto resolved = resolve_input_device(*host, device_name);
  if (!resolved) return fail(resolved.error());
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 &&
      config.format != SampleFormat::F32) {
    return fail(CaptureError::stream(
        fmt::format("unsupported sample format: {}", sample_format_name(config.format))));
  }
  // Errors after startup are only logged; they neither end this thread nor reach the caller of
  // start().
  auto on_error = [](const HostError& error) {
    log::error(kTarget, "an error occurred on the input stream: {}", error.message());
  };
  auto stream = host->open_input(resolved->device, config, Converter{std::move(callback), config.format, {}},
                                 on_error, !resolved->opened_as_default);
  if (!stream) return fail(CaptureError::stream(stream.error().message()));
  if (auto played = (*stream)->play(); !played) {
    return fail(CaptureError::stream(played.error().kind == HostError::Kind::DeviceGone
                                         ? "the device associated with the stream is no longer available"
                                         : played.error().message()));
  }
  // Released as soon as the stream plays; held any longer, it would block listing devices for the
  // whole recording.
  lock.unlock();
  (void)ready.send(Ready{});
  (void)stop.recv();
  // The stream is destroyed on this thread before it ends, so the join in stop() returns only
  // after the stream is gone.
  stream->reset();
}

}  // namespace

// Until a start succeeds, device_name_ holds the requested name or the generic default text.
MicCapture::MicCapture(std::shared_ptr<AudioHost> host, std::optional<std::string> requested_device)
    : host_(std::move(host)),
      device_name_(requested_device.value_or(std::string(kDefaultName))),
      requested_device_(std::move(requested_device)) {}

MicCapture::~MicCapture() {
  if (!running_) return;
  // Releasing the stop sender ends the stream thread; it is not waited for.
  running_->thread.detach();
}

// Members change only after the stream plays, so a failed start leaves the object as it was. Each
// stage waits up to capture_wait() for its answer.
std::expected<SourceFormat, CaptureError> MicCapture::start(LaneCallback callback) {
  if (running_) return std::unexpected(CaptureError::already_capturing());

  auto [prepared_tx, prepared_rx] = base::make_channel<Prepared>();
  std::thread preparation;
  try {
    // The thread owns its copy of the host pointer, which keeps the host alive even if the thread
    // is left behind. It also owns the sender, so leaving without an answer disconnects the
    // channel and ends the wait early.
    preparation = std::thread([host = host_, requested = requested_device_, tx = std::move(prepared_tx)] {
      base::set_current_thread_name("kelvanto-mic-prepare");
      (void)tx.send(open_input_device(*host, requested));
    });
  } catch (const std::system_error&) {
    return std::unexpected(CaptureError::stream("could not start the audio preparation thread"));
  }
  auto prepared = prepared_rx.recv_for(capture_wait());
  // A thread that answered is ending and is waited for; only a hung one is left behind.
  if (prepared || prepared.error() == base::RecvError::disconnected) {
    preparation.join();
  } else {
    preparation.detach();
  }
  if (!prepared) {
    return std::unexpected(CaptureError::stream(
        prepared.error() == base::RecvError::disconnected
            ? "audio preparation thread exited before the device was ready"
            : "microphone preparation did not complete within 30 seconds; try recording again"));
  }
  // Two layers of failure: the check above covers a thread that gave no answer, this one an answer
  // that carries a device error.
  if (!*prepared) return std::unexpected(prepared->error());
  PreparedInput input = std::move(**prepared);

  auto [ready_tx, ready_rx] = base::make_channel<Ready>();
  // Carries no data. Until the sender moves into running_, any early return destroys it, and that
  // alone wakes the stream thread.
  auto [stop_tx, stop_rx] = base::make_channel<std::monostate>();
  std::thread thread;
  try {
    thread = std::thread([host = host_, tx = std::move(ready_tx), rx = std::move(stop_rx),
                          name = input.device_name, config = input.config,
                          callback = std::move(callback)]() mutable {
      base::set_current_thread_name("kelvanto-mic");
      run_input_stream(std::move(host), std::move(tx), std::move(rx), std::move(name), config,
                       std::move(callback));
    });
  } catch (const std::system_error& error) {
    return std::unexpected(CaptureError::stream(error.what()));
  }
  auto ready = ready_rx.recv_for(capture_wait());
  if (!ready || !*ready) {
    // Dropping the stop sender closes a stream the thread may still open later.
    thread.detach();
    if (ready) return std::unexpected(ready->error());
    return std::unexpected(CaptureError::stream(
        ready.error() == base::RecvError::disconnected
            ? "audio thread exited before stream started"
            : "microphone startup did not complete within 30 seconds; try recording again"));
  }
  running_.emplace(Running{std::move(stop_tx), std::move(thread)});
  // The name of the device found in preparation, which differs from the requested one after a
  // fallback.
  device_name_ = input.device_name;
  fell_back_to_default_ = input.fell_back_to_default;
  return SourceFormat{input.config.rate, input.config.channels};
}

std::expected<void, CaptureError> MicCapture::stop() {
  if (!running_) return {};
  // Moved out before the join, so running_ is already empty and a later start() is accepted.
  // Stopping when nothing runs counts as success.
  Running running = std::move(*running_);
  running_.reset();
  (void)running.stop.send(std::monostate{});
  running.thread.join();
  return {};
}

std::unique_ptr<MicCapture> mic_source_for(std::shared_ptr<AudioHost> host,
                                           std::optional<std::string> requested_device) {
  return std::make_unique<MicCapture>(std::move(host), std::move(requested_device));
}

}  // namespace kelvanto::audio
