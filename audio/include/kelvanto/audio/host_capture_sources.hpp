#pragma once

#include <memory>

#include "kelvanto/audio/audio_host.hpp"
#include "kelvanto/audio/capture_source.hpp"
#include "kelvanto/audio/system_audio_host.hpp"

namespace kelvanto::audio {

// The recorder's sources over a device host and a system-audio host.
std::shared_ptr<CaptureSourceFactory> host_capture_sources(std::shared_ptr<AudioHost> devices,
                                                           std::shared_ptr<SystemAudioHost> system);

}  // namespace kelvanto::audio
