#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/lane_callback.hpp"

namespace kelvanto::audio {

// The label of the system-audio lane, in the source description and in the UI.
inline constexpr std::string_view kSystemAudioLabel = "system audio (monitor of the default output)";

// The rate and channel count of a source's runs, fixed from its start to its stop.
struct SourceFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  friend bool operator==(const SourceFormat&, const SourceFormat&) = default;
};

// One audio source held by the recorder: the microphone or the system's audio output.
//
// Contract for implementations:
// - `start` returns once the source delivers (or has failed); from then on it calls the callback
//   on a thread of its own with runs in the returned format. It never blocks in the callback.
// - `stop` returns once the callback will be called no more. A failed stop is reported.
// - Destroying a source that was not stopped releases it: it must end its threads and its
//   stream, and it may skip any orderly shut-down (the recorder does so when it cannot start the
//   mixer, and when it is itself destroyed while recording).
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // The source's label: before `start` the name it was asked for ("default input" for the default
  // microphone), after it the device's own name.
  virtual std::string name() const = 0;
  virtual std::expected<SourceFormat, CaptureError> start(LaneCallback callback) = 0;
  virtual std::expected<void, CaptureError> stop() = 0;
  // Microphones only: after a successful start, true when the requested device was missing and
  // the default input was opened instead.
  virtual bool fell_back_to_default() const { return false; }
};

// A default output device on which capturing the system's audio may record silence.
struct OutputRoute {
  std::string device_name;
  std::string transport;  // the transport's display name, e.g. "Bluetooth"

  friend bool operator==(const OutputRoute&, const OutputRoute&) = default;
};

// Where the recorder gets its sources: given once, at its construction. Each call builds a new,
// idle source for one capture; the recorder starts, stops and destroys it.
class CaptureSourceFactory {
 public:
  virtual ~CaptureSourceFactory() = default;

  // The microphone named `device_id` (none: the system's default input). Touches no device yet.
  virtual std::unique_ptr<CaptureSource> microphone(const std::optional<std::string>& device_id) = 0;
  // The system's audio output.
  virtual std::unique_ptr<CaptureSource> system_audio() = 0;
  // The default output route when it is risky for system-audio capture, else none.
  virtual std::optional<OutputRoute> risky_output_route() = 0;
};

// Sources for a program without audio devices: the microphone fails to start with
// "no default input device available" and system audio with a setup error.
std::shared_ptr<CaptureSourceFactory> no_capture_sources();

}  // namespace kelvanto::audio
