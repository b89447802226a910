#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "kelvanto/audio/capture_buffer_pool.hpp"
#include "kelvanto/audio/capture_channel.hpp"
#include "kelvanto/audio/capture_message.hpp"

namespace kelvanto::audio {

// Hands `message` to the mixer. When the mixer has ended the buffer is freed and, the first time
// only for this lane, "mixer worker is gone" is logged at error level.
void send_to_mixer(const CaptureSender& sender, MixerMessage message, CaptureLane lane,
                   std::atomic<bool>& gone);

// What a source calls, on its own thread, with each run of interleaved 32-bit float samples in
// the format its `start` reported. It never blocks and, while the pool has buffers, never
// allocates: the run is copied into a pooled buffer and linked into the capture channel. Runs of
// any length are fine, an empty one included. Move-only; a source keeps it until it is stopped.
class LaneCallback {
 public:
  LaneCallback(CaptureSender sender, std::shared_ptr<CaptureBufferPool> pool, CaptureLane lane);
  LaneCallback(LaneCallback&&) noexcept = default;
  LaneCallback& operator=(LaneCallback&&) noexcept = default;

  void operator()(std::span<const float> run) const;

  CaptureLane lane() const { return lane_; }

 private:
  CaptureSender sender_;
  std::shared_ptr<CaptureBufferPool> pool_;
  CaptureLane lane_;
  std::unique_ptr<std::atomic<bool>> gone_;
};

}  // namespace kelvanto::audio
