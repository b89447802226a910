#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kelvanto::audio {

// Which source a run comes from; the tag is also the run's channel in the recording.
enum class CaptureLane : std::uint8_t { Mic = 0, System = 1 };

// "mic" or "system", as logs and events name the lane.
std::string_view lane_name(CaptureLane lane);

// One item on the capture channel. The message is its own queue node, so handing a run to the
// mixer links a pooled object into the queue and allocates nothing.
struct CaptureMessage {
  enum class Kind : std::uint8_t { Samples, Stop };

  Kind kind = Kind::Samples;
  CaptureLane lane = CaptureLane::Mic;
  // One callback run as the source delivered it: interleaved, at the source's own rate.
  std::vector<float> samples;

  std::atomic<CaptureMessage*> next{nullptr};  // the channel's link
};

using MixerMessage = std::unique_ptr<CaptureMessage>;

// The marker the recorder sends once when the capture is stopped.
MixerMessage make_stop_message();

}  // namespace kelvanto::audio
