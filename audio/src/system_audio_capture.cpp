#include "kelvanto/audio/system_audio_capture.hpp"

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/base/channel.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"

namespace kelvanto::audio {
namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "kelvanto_audio::system_macos";
constexpr std::uint32_t kLaneRate = 16000;
constexpr std::size_t kScratchSamples = 8192;

using Discovery = std::expected<std::vector<CaptureTarget>, std::string>;
using Answer = std::expected<void, std::string>;

CaptureError discovery_failed(std::string_view why) {
  return CaptureError::system_audio_setup(fmt::format(
      "system-audio discovery did not complete ({}); try again after resolving Screen Recording access",
      why));
}

// Lock order: the scratch, then the slot (on PulseAudio both inside the main loop's lock, which
// the read callback runs under). Start and stop take the slot alone and never while holding the
// main loop's lock or the scratch, and the callback takes no lock of ours, so the order cannot
// turn round.
struct Handler {
  std::shared_ptr<LaneCallbackSlot> slot;
  std::mutex scratch_mutex;
  std::vector<float> scratch;

  void operator()(OutputType type, std::span<const std::span<const std::byte>> buffers) {
    if (type == OutputType::screen) return;
    std::lock_guard scratch_lock(scratch_mutex);
    scratch.clear();
    for (auto bytes : buffers) {
      const std::size_t count = bytes.size() / sizeof(float);
      const std::size_t at = scratch.size();
      scratch.resize(at + count);
      std::memcpy(scratch.data() + at, bytes.data(), count * sizeof(float));
    }
    if (scratch.empty()) return;
    std::lock_guard slot_lock(slot->mutex);
    if (slot->callback) (*slot->callback)(std::span<const float>(scratch));
  }
};

// The callback is destroyed after the slot's lock is released.
void empty_slot(LaneCallbackSlot& slot) {
  std::optional<LaneCallback> dropped;
  {
    std::lock_guard lock(slot.mutex);
    dropped.swap(slot.callback);
  }
}

// Runs `call` on a detached thread and waits for its answer at most the capture wait.
template <typename Call>
std::optional<Answer> answer_within_wait(Call call) {
  auto [tx, rx] = base::make_channel<Answer>();
  try {
    std::thread([call = std::move(call), tx = std::move(tx)]() mutable {
      Answer answer = call();
      // What the call holds (the stream) goes before the answer: a waiter that got it is then the
      // stream's last owner, so its teardown never runs here after the capture is gone.
      { auto done = std::move(call); }
      (void)tx.send(std::move(answer));
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto answer = rx.recv_for(capture_wait());
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<SystemAudioHost> host,
                                       std::shared_ptr<AudioHost> devices)
    : host_(std::move(host)), devices_(std::move(devices)) {}

std::expected<SourceFormat, CaptureError> SystemAudioCapture::start(LaneCallback callback) {
  if (stream_) return std::unexpected(CaptureError::already_capturing());

  auto [tx, rx] = base::make_channel<Discovery>();
  try {
    std::thread([host = host_, tx = std::move(tx)] {
      base::set_current_thread_name("kelvanto-sck-discovery");
      (void)tx.send(host->discover());
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(discovery_failed("Spawn"));
  }
  auto discovered = rx.recv_for(capture_wait());
  if (!discovered) {
    return std::unexpected(
        discovery_failed(discovered.error() == base::RecvError::disconnected ? "Disconnected" : "TimedOut"));
  }
  if (!*discovered) {
    return std::unexpected(
        CaptureError::system_audio_setup(fmt::format("SCShareableContent::get: {}", discovered->error())));
  }
  if ((*discovered)->empty())
    return std::unexpected(CaptureError::system_audio_setup("no SCK displays available"));
  auto stream = host_->make_stream((*discovered)->front());
  if (!stream)
    return std::unexpected(CaptureError::system_audio_setup(fmt::format("SCK config: {}", stream.error())));

  {
    std::lock_guard lock(slot_->mutex);
    slot_->callback.emplace(std::move(callback));
  }
  auto handler = std::make_shared<Handler>();
  handler->slot = slot_;
  handler->scratch.reserve(kScratchSamples);
  (*stream)->add_audio_output(
      [handler](OutputType type, std::span<const std::span<const std::byte>> buffers) {
        (*handler)(type, buffers);
      });
  auto started = answer_within_wait([stream = *stream] { return stream->start(); });
  if (!started) {
    // The stream goes with the waiting thread; what it delivers should the start still succeed
    // finds no callback.
    empty_slot(*slot_);
    return std::unexpected(CaptureError::system_audio_setup("SCK start: timed out after 30 s"));
  }
  if (!*started) {
    return std::unexpected(CaptureError::system_audio_setup(fmt::format("SCK start: {}", started->error())));
  }
  if (devices_) log_output_route(*devices_);
  stream_ = std::move(*stream);
  return SourceFormat{kLaneRate, 1};
}

std::expected<void, CaptureError> SystemAudioCapture::stop() {
  if (auto stream = std::move(stream_)) {
    stream_.reset();
    auto stopped = answer_within_wait([stream] { return stream->stop(); });
    stream.reset();
    if (!stopped) return std::unexpected(CaptureError::system_audio_setup("SCK stop: timed out after 30 s"));
    if (!*stopped) {
      return std::unexpected(CaptureError::system_audio_setup(fmt::format("SCK stop: {}", stopped->error())));
    }
  }
  empty_slot(*slot_);
  return {};
}

void log_output_route(AudioHost& devices) {
  auto output = devices.default_output();
  const std::string name = (output ? devices.output_name(*output) : std::nullopt).value_or("<unknown>");
  std::optional<Transport> code;
  if (auto again = devices.default_output(); again) code = devices.transport(*again);
  if (!code) {
    log::info(kTarget, "system capture: default output '{}' transport=<unavailable>, SCK rate={} Hz", name,
              kLaneRate);
  } else if (is_risky_transport(*code)) {
    log::warn(kTarget,
              "system capture: default output '{}' transport={} ({}) — ScreenCaptureKit loopback may capture "
              "SILENCE on this route; if the 'system' lane goes dead, switch system output to Built-in/USB "
              "(KVT-202 / KVT-198). SCK rate={} Hz",
              name, transport_name(*code), fourcc_text(*code), kLaneRate);
  } else {
    log::info(kTarget, "system capture: default output '{}' transport={} ({}), SCK rate={} Hz", name,
              transport_name(*code), fourcc_text(*code), kLaneRate);
  }
}

}  // namespace kelvanto::audio
