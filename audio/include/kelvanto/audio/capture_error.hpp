#pragma once

#include <string>
#include <string_view>

#include "kelvanto/base/io_error.hpp"

namespace kelvanto::audio {

// The audio engine's one error type. Its message is what a failed start or stop of a recording
// shows the user.
class CaptureError {
 public:
  enum class Kind {
    NoDefaultInputDevice,    // "no default input device available"
    Device,                  // "device error: {}"
    Stream,                  // "stream error: {}"
    Writer,                  // "writer error: {}"
    Mixer,                   // "mixer error: {}"
    AlreadyCapturing,        // "already capturing"
    NotCapturing,            // "not capturing"
    Io,                      // "io: {}"
    SystemAudioUnsupported,  // "system audio capture is not supported on this platform"
    SystemAudioPermission,   // "system audio permission not granted; open System Settings → …"
    SystemAudioSetup,        // "system audio setup failed: {}"
  };

  static CaptureError no_default_input_device() { return {Kind::NoDefaultInputDevice, {}}; }
  static CaptureError device(std::string_view text) { return {Kind::Device, std::string(text)}; }
  static CaptureError stream(std::string_view text) { return {Kind::Stream, std::string(text)}; }
  static CaptureError writer(std::string_view text) { return {Kind::Writer, std::string(text)}; }
  static CaptureError mixer(std::string_view text) { return {Kind::Mixer, std::string(text)}; }
  static CaptureError already_capturing() { return {Kind::AlreadyCapturing, {}}; }
  static CaptureError not_capturing() { return {Kind::NotCapturing, {}}; }
  static CaptureError io(const base::IoError& error) { return {Kind::Io, error.message()}; }
  static CaptureError io_errno(int err) { return io(base::IoError::from_errno(err)); }
  static CaptureError system_audio_unsupported() { return {Kind::SystemAudioUnsupported, {}}; }
  static CaptureError system_audio_permission() { return {Kind::SystemAudioPermission, {}}; }
  static CaptureError system_audio_setup(std::string_view text) {
    return {Kind::SystemAudioSetup, std::string(text)};
  }

  Kind kind() const { return kind_; }
  // The payload in the braces of the display text; empty for kinds without one.
  const std::string& detail() const { return detail_; }
  // The display text, e.g. "stream error: device unplugged".
  std::string message() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace kelvanto::audio
