#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/capture_source.hpp"
#include "kelvanto/audio/system_audio_host.hpp"

namespace kelvanto::audio {

struct AudioHosts {
  std::shared_ptr<AudioHost> devices;
  std::shared_ptr<SystemAudioHost> system;
};

// The sound server's devices and its default sink's monitor.
AudioHosts pulse_audio_hosts();

// The fake hosts of the script named by KELVANTO_TEST_AUDIO when it is set, else PulseAudio's.
std::expected<AudioHosts, std::string> audio_hosts_from_env();

// The recorder's sources over a device host and a system-audio host.
std::shared_ptr<CaptureSourceFactory> host_capture_sources(std::shared_ptr<AudioHost> devices,
                                                           std::shared_ptr<SystemAudioHost> system);

}  // namespace kelvanto::audio
