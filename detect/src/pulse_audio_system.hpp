#pragma once

#include <memory>

#include "kelvanto/detect/audio_system.hpp"

namespace kelvanto::detect {

// The sound server through libpulse (PipeWire's server too). A process is a client: its input runs
// while it has an uncorked recording stream on a source that is not a monitor (level meters'
// peak-detecting streams do not count), its output while it has an uncorked playback stream.
// One connection, never spawning a server, made again when it broke; a scan is one round of
// requests. The listener fires on any change of the watched source.
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace kelvanto::detect
