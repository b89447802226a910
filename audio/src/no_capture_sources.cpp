/*
 * Supplies a capture source factory for when nothing can be recorded: it still hands out source
 * objects, so the failure surfaces as an error from start() and not as a null pointer.
 */
#include "kelvanto/audio/capture_source.hpp"

namespace kelvanto::audio {
namespace {

class MissingSource final : public CaptureSource {
 public:
  MissingSource(std::string name, CaptureError error) : name_(std::move(name)), error_(std::move(error)) {}
  std::string name() const override { return name_; }
  // The stored error is copied, so a repeated start() fails in the same way; the callback is
  // dropped unused.
  std::expected<SourceFormat, CaptureError> start(LaneCallback) override { return std::unexpected(error_); }
  // Succeeds although nothing was started, so callers can clean up in the usual way.
  std::expected<void, CaptureError> stop() override { return {}; }

 private:
  std::string name_;
  CaptureError error_;
};

class NoCaptureSources final : public CaptureSourceFactory {
 public:
  std::unique_ptr<CaptureSource> microphone(const std::optional<std::string>& device_id) override {
    return std::make_unique<MissingSource>(device_id.value_or("default input"),
                                           CaptureError::no_default_input_device());
  }
  std::unique_ptr<CaptureSource> system_audio() override {
    return std::make_unique<MissingSource>(
        std::string(kSystemAudioLabel), CaptureError::system_audio_setup("no system audio source available"));
  }
  std::optional<OutputRoute> risky_output_route() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<CaptureSourceFactory> no_capture_sources() {
  return std::make_shared<NoCaptureSources>();
}

}  // namespace kelvanto::audio
