/*
 * Selects the audio hosts from the build and environment, and wraps a device host and a system
 * host in a factory that makes capture sources from them on request.
 */
#include "kelvanto/audio/host_capture_sources.hpp"

#include <cstdlib>

#if KELVANTO_FAKE_AUDIO_HOST
#include "kelvanto/audio/fake_audio_host.hpp"
#endif
#include "kelvanto/audio/input_devices.hpp"
#include "kelvanto/audio/mic_capture.hpp"
#include "kelvanto/audio/system_audio_capture.hpp"

namespace kelvanto::audio {
namespace {

class HostCaptureSources final : public CaptureSourceFactory {
 public:
  HostCaptureSources(std::shared_ptr<AudioHost> devices, std::shared_ptr<SystemAudioHost> system)
      : devices_(std::move(devices)), system_(std::move(system)) {}

  std::unique_ptr<CaptureSource> microphone(const std::optional<std::string>& device_id) override {
    return mic_source_for(devices_, device_id);
  }
  std::unique_ptr<CaptureSource> system_audio() override {
    return std::make_unique<SystemAudioCapture>(system_, devices_);
  }
  // The audio:: qualifier is needed: inside the class the bare name finds this member, which hides
  // the free function. The dereference means devices_ must not be null by the time this is called.
  std::optional<OutputRoute> risky_output_route() override { return audio::risky_output_route(*devices_); }

 private:
  std::shared_ptr<AudioHost> devices_;
  std::shared_ptr<SystemAudioHost> system_;
};

}  // namespace

std::expected<AudioHosts, std::string> audio_hosts_from_env() {
#if KELVANTO_FAKE_AUDIO_HOST
  // An empty variable counts as unset, so KELVANTO_TEST_AUDIO="" still falls through to the pulse
  // hosts.
  if (const char* script = std::getenv("KELVANTO_TEST_AUDIO"); script && *script)
    return fake_hosts_from_file(script);
#endif
  return pulse_audio_hosts();
}

std::shared_ptr<CaptureSourceFactory> host_capture_sources(std::shared_ptr<AudioHost> devices,
                                                           std::shared_ptr<SystemAudioHost> system) {
  return std::make_shared<HostCaptureSources>(std::move(devices), std::move(system));
}

}  // namespace kelvanto::audio
