/*
 * Turns an error's kind into a line of text: kinds that carry `detail_` put it behind a prefix,
 * the others give a fixed sentence.
 */
#include "kelvanto/audio/capture_error.hpp"

#include <fmt/format.h>

namespace kelvanto::audio {

std::string CaptureError::message() const {
  switch (kind_) {
    case Kind::NoDefaultInputDevice:
      return "no default input device available";
    case Kind::Device:
      return fmt::format("device error: {}", detail_);
    case Kind::Stream:
      return fmt::format("stream error: {}", detail_);
    case Kind::Writer:
      return fmt::format("writer error: {}", detail_);
    case Kind::Mixer:
      return fmt::format("mixer error: {}", detail_);
    case Kind::AlreadyCapturing:
      return "already capturing";
    case Kind::NotCapturing:
      return "not capturing";
    case Kind::Io:
      return fmt::format("io: {}", detail_);
    case Kind::SystemAudioUnsupported:
      return "system audio capture is not supported on this platform";
    case Kind::SystemAudioPermission:
      return "system audio permission not granted; open System Settings → Privacy → Screen Recording";
    case Kind::SystemAudioSetup:
      return fmt::format("system audio setup failed: {}", detail_);
  }
  // Reached only if `kind_` holds a value outside the listed cases. The switch has no default, so
  // compilers can warn when a new kind is not handled.
  return {};
}

}  // namespace kelvanto::audio
