#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/capture_source.hpp"
#include "kelvanto/audio/system_audio_host.hpp"

namespace kelvanto::audio {

// The callback the stream's handler calls, shared between the capture and the handler.
struct LaneCallbackSlot {
  std::mutex mutex;
  std::optional<LaneCallback> callback;
};

// The system's audio output as the recording's second lane, 16 kHz mono. Discovery, start and
// stop are each waited for at most 30 s; a late answer is ignored.
class SystemAudioCapture final : public CaptureSource {
 public:
  // `devices` is read only for the output route line logged after a start.
  SystemAudioCapture(std::shared_ptr<SystemAudioHost> host, std::shared_ptr<AudioHost> devices);
  ~SystemAudioCapture() override = default;

  std::string name() const override { return std::string(kSystemAudioLabel); }
  std::expected<SourceFormat, CaptureError> start(LaneCallback callback) override;
  std::expected<void, CaptureError> stop() override;

 private:
  std::shared_ptr<SystemAudioHost> host_;
  std::shared_ptr<AudioHost> devices_;
  std::shared_ptr<SystemAudioStream> stream_;
  std::shared_ptr<LaneCallbackSlot> slot_ = std::make_shared<LaneCallbackSlot>();
};

// The output route line: default output, its transport and a warning on risky routes.
void log_output_route(AudioHost& devices);

}  // namespace kelvanto::audio
