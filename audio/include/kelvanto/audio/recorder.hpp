#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvanto/audio/audio_format.hpp"
#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/capture_health.hpp"
#include "kelvanto/audio/capture_source.hpp"
#include "kelvanto/base/clock.hpp"
#include "kelvanto/base/rfc3339.hpp"

namespace kelvanto::audio {

struct RecorderOptions {
  std::optional<std::string> mic_device_id;  // none: the system's default input
  bool system_audio = false;
};

struct CaptureStarted {
  std::string capture_id;  // UTC start time as "%Y%m%dT%H%M%S"
  std::filesystem::path path;
  std::string source;  // the microphone's label, or "{mic} + system audio (monitor of the default output)"
  std::optional<std::string> requested_mic_device_id;
  std::optional<OutputRoute> system_output_route_warning;
  AudioFormat format = kRecordingFormat;
  base::UtcInstant started_at;
  bool system_audio = false;
  bool mic_fell_back_to_default = false;
};

struct CaptureStatus {
  std::string capture_id;
  std::filesystem::path path;
  std::string source;
  std::uint64_t elapsed_ms = 0;
  base::UtcInstant started_at;
  bool system_audio = false;
  // The mixer gave up on a failed step (a full disk) and finalised what it had written; the
  // capture only waits for its stop.
  bool mixer_faulted = false;
};

// Why a capture did not complete cleanly.
struct CaptureIssue {
  enum class Kind {
    MixerWorkerFault,  // `detail` holds the failed step's error text
    NoSamples,         // ended cleanly without writing a sample
  };
  Kind kind = Kind::NoSamples;
  std::string detail;

  static CaptureIssue mixer_worker_fault(std::string detail) {
    return {Kind::MixerWorkerFault, std::move(detail)};
  }
  static CaptureIssue no_samples() { return {Kind::NoSamples, {}}; }

  // `NoSamples`, or `MixerWorkerFault { detail: "…" }` with the detail quoted and escaped.
  std::string debug() const;
  friend bool operator==(const CaptureIssue&, const CaptureIssue&) = default;
};

struct CaptureSummary {
  std::string capture_id;
  std::filesystem::path path;
  std::optional<CaptureIssue> capture_fault;
  struct LaneHealthPair {
    LaneHealthSnapshot mic;
    std::optional<LaneHealthSnapshot> system;
  } lane_health;
  std::uint64_t duration_ms = 0;
  std::uint64_t samples_written = 0;  // both channels counted
};

// The audio engine's front object: records one meeting at a time from the microphone and,
// when asked, the system's audio output into one 16 kHz two-channel 16-bit file.
//
// `start`, `stop` and `status` exclude one another through the recorder's lock, which `start` and
// `stop` hold throughout (source start-ups and the mixer join included). `health` is read without
// it. Once `stop` has taken a capture out it always returns a summary; a failure after that point
// (a microphone that would not stop, a failed tail or finalisation, a mixer that died) becomes
// the summary's `MixerWorkerFault`. Destroying a recorder that records releases its sources and
// waits while the mixer writes the tail and finalises the file.
class Recorder {
 public:
  // Sources for a program without audio devices (see no_capture_sources()).
  Recorder();
  explicit Recorder(std::shared_ptr<CaptureSourceFactory> sources, base::Clock& clock = base::system_clock());
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::expected<CaptureStarted, CaptureError> start(std::filesystem::path output,
                                                    const RecorderOptions& options);
  std::expected<CaptureSummary, CaptureError> stop();
  std::optional<CaptureStatus> status() const;

  // Taken by the next start; a running capture keeps the sink it started with.
  void set_live_sink(std::optional<LiveAudioSink> sink);
  const std::shared_ptr<CaptureHealth>& health() const { return health_; }

 private:
  struct ActiveCapture;

  std::shared_ptr<CaptureSourceFactory> sources_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<ActiveCapture> active_;
  std::shared_ptr<CaptureHealth> health_ = std::make_shared<CaptureHealth>();
  mutable std::mutex sink_mutex_;
  std::shared_ptr<const LiveAudioSink> live_sink_;
};

// "%Y%m%dT%H%M%S" of the UTC time, e.g. 20250314T091502.
std::string capture_id_for(base::UtcInstant instant);

}  // namespace kelvanto::audio
