#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvanto::audio {

// The layer under the system-audio lane: the default sink's monitor on PulseAudio, a scripted
// fake in tests.

enum class OutputType { audio, screen };

// Called with native-endian 32-bit float mono 16 kHz bytes, possibly on several threads at once.
using AudioOutputHandler =
    std::function<void(OutputType type, std::span<const std::span<const std::byte>> buffers)>;

class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;
  virtual void add_audio_output(AudioOutputHandler handler) = 0;
  // Both block until the server answers; the caller bounds the wait.
  virtual std::expected<void, std::string> start() = 0;
  virtual std::expected<void, std::string> stop() = 0;
};

struct CaptureTarget {
  std::string name;
};

class SystemAudioHost {
 public:
  virtual ~SystemAudioHost() = default;
  // May block for ever; the caller runs it on a thread of its own.
  virtual std::expected<std::vector<CaptureTarget>, std::string> discover() = 0;
  virtual std::expected<std::shared_ptr<SystemAudioStream>, std::string> make_stream(
      const CaptureTarget& target) = 0;
  virtual bool screen_capture_access() = 0;
};

}  // namespace kelvanto::audio
