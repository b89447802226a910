#pragma once

#include <memory>

#include "kelvanto/audio/system_audio_host.hpp"

namespace kelvanto::audio::pulse {

// The default sink's monitor, recorded as 32-bit float mono 16 kHz (the server resamples). A
// monitor also holds the program's own sound.
std::shared_ptr<SystemAudioHost> system_audio_host();

}  // namespace kelvanto::audio::pulse
