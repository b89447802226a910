#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "kelvanto/audio/audio_format.hpp"
#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/capture_error.hpp"
#include "kelvanto/audio/capture_health.hpp"
#include "kelvanto/audio/lane_resampler.hpp"
#include "kelvanto/audio/recording_writer.hpp"

namespace kelvanto::audio {

// How long a lane may send nothing, while the other lane's queue holds more than as much audio,
// before the mixer fills the quiet lane with silence so the recording keeps reaching the file.
inline constexpr std::uint64_t kLaneStallMs = 10'000;
// A lane with nothing for this long has lost its source (a device gone): the level loop reports it
// and the stop keeps the recording's time with silence.
inline constexpr std::uint64_t kLaneGoneMs = 2'000;

// The two lanes of a capture, paired by sample position: channel 0 the microphone, channel 1 the
// system audio (silence without a system lane).
struct MixerLanes {
  explicit MixerLanes(LaneResampler mic, std::optional<LaneResampler> system = std::nullopt)
      : mic(std::move(mic)), system(std::move(system)) {}

  LaneResampler mic;
  std::optional<LaneResampler> system;

  // Stall guard: mixer time of each lane's last non-empty run, and whether it is being padded.
  struct LaneActivity {
    std::uint64_t last_run_ms = 0;
    bool padding = false;
  };
  LaneActivity mic_activity;
  LaneActivity system_activity;
  // Frames handed to the writer so far.
  std::uint64_t frames_out = 0;
};

struct MixerOutcome {
  enum class Kind {
    Clean,        // tail written, file finalised
    Fault,        // a step failed mid-recording; the partial file was finalised as well as possible
    DrainFailed,  // flushing, the tail or finalising failed at the end of a clean capture
  };
  Kind kind = Kind::Clean;
  std::optional<CaptureError> error;
  std::uint64_t samples_written = 0;  // 16-bit samples in the file, both channels counted
};

// What the recorder moves into the thread "kelvanto-mixer".
struct MixerInputs {
  CaptureReceiver receiver;
  MixerLanes lanes;
  RecordingWriter writer;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<CaptureHealth> health;
  std::shared_ptr<const LiveAudioSink> live_sink;  // may be null
  std::shared_ptr<CaptureBufferPool> pool;
};

// The thread's body: mixes until the Stop marker (then whatever already waits behind it) or until
// the channel closes, writes the tail and finalises. A failed step takes the fault path.
MixerOutcome mixer_worker(MixerInputs inputs);

enum class StepResult { Continue, Stop };

// One message: health, conversion, pairing, buffer back to the pool, live sink, write.
std::expected<StepResult, CaptureError> mixer_step(MixerLanes& lanes, RecordingWriter& writer,
                                                   MixerMessage message, CaptureHealth& health,
                                                   std::uint64_t elapsed_ms, const LiveAudioSink* live_sink,
                                                   CaptureBufferPool& pool);

// Every complete pair (every microphone sample without a system lane).
std::vector<StereoFrame> mix_ready_frames(MixerLanes& lanes);
// Flushes both lanes and pairs everything left, the shorter lane filled with zeros.
std::expected<std::vector<StereoFrame>, CaptureError> drain_tail_frames(MixerLanes& lanes);
// What a stop left in the file, and the first failure on the way there, if any.
struct DrainedRecording {
  std::uint64_t samples_written = 0;
  std::optional<CaptureError> error;
};
// End of a clean capture: tail, live sink, write, finalise. The file is finalised whatever failed
// before, so the samples that landed stay a valid recording and count.
// A lane that went quiet for good (a microphone unplugged) is first filled with silence up to
// `elapsed_ms`, so the recording keeps its time; a lane that never sent anything is left alone.
DrainedRecording mixer_stop_drain(MixerLanes& lanes, RecordingWriter writer, const LiveAudioSink* live_sink,
                                  std::uint64_t elapsed_ms = 0);
// Fills each lane that has sent nothing for kLaneGoneMs with silence up to the frames due at
// `elapsed_ms`, counting the frames handed to the writer.
void pad_lanes_to_clock(MixerLanes& lanes, std::uint64_t elapsed_ms);
// The fault path: writes what it can and finalises, logging rather than failing.
std::uint64_t finalize_after_fault(MixerLanes& lanes, RecordingWriter writer, const LiveAudioSink* live_sink);
void log_pool_stats(const CaptureBufferPool& pool);

// The mono run the live sink gets: per frame the sum of both channels, clamped to [-1, 1].
std::vector<float> live_mono(const std::vector<StereoFrame>& frames);

}  // namespace kelvanto::audio
