#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/capture_source.hpp"
#include "kelvanto/base/channel.hpp"

namespace kelvanto::audio {

// The microphone: prepares the device on a short-lived thread, runs its input stream on another
// and hands every buffer, as interleaved 32-bit floats, to the lane callback. Each of the two
// steps is waited for at most 30 s, so a hung sound server cannot freeze the recorder.
class MicCapture final : public CaptureSource {
 public:
  MicCapture(std::shared_ptr<AudioHost> host, std::optional<std::string> requested_device);
  ~MicCapture() override;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  std::string name() const override { return device_name_; }
  std::expected<SourceFormat, CaptureError> start(LaneCallback callback) override;
  std::expected<void, CaptureError> stop() override;
  bool fell_back_to_default() const override { return fell_back_to_default_; }

 private:
  struct Running {
    base::Sender<std::monostate> stop;
    std::thread thread;
  };

  std::shared_ptr<AudioHost> host_;
  std::optional<Running> running_;
  std::string device_name_;
  std::optional<std::string> requested_device_;
  bool fell_back_to_default_ = false;
};

// An idle microphone for `requested_device` (none: the default input); touches no device.
std::unique_ptr<MicCapture> mic_source_for(std::shared_ptr<AudioHost> host,
                                           std::optional<std::string> requested_device);

}  // namespace kelvanto::audio
