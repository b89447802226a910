/*
 * Copies each run of captured samples into a pooled buffer tagged with its lane and sends it to
 * the mixer. When the mixer is gone, the run is dropped and capture carries on.
 */
#include "kelvanto/audio/lane_callback.hpp"

#include "kelvanto/base/log.hpp"

namespace kelvanto::audio {

namespace log = base::log;

void send_to_mixer(const CaptureSender& sender, MixerMessage message, CaptureLane lane,
                   std::atomic<bool>& gone) {
  auto sent = sender.send(std::move(message));
  if (sent) return;
  sent.error().reset();
  // exchange() returns the old value, so only the first failed send logs; later ones drop their
  // buffer silently.
  if (!gone.exchange(true)) {
    log::error(
        "kelvanto_audio::recorder",
        "KVT-994: mixer worker is gone — {} capture frames are now being dropped and the recording will "
        "be truncated from here until stop",
        lane_name(lane));
  }
}

// The flag lives on the heap because an atomic cannot be moved, and this callback is.
LaneCallback::LaneCallback(CaptureSender sender, std::shared_ptr<CaptureBufferPool> pool, CaptureLane lane)
    : sender_(std::move(sender)),
      pool_(std::move(pool)),
      lane_(lane),
      gone_(std::make_unique<std::atomic<bool>>(false)) {}

void LaneCallback::operator()(std::span<const float> run) const {
  MixerMessage buffer = pool_->take();
  buffer->lane = lane_;
  buffer->samples.insert(buffer->samples.end(), run.begin(), run.end());
  send_to_mixer(sender_, std::move(buffer), lane_, *gone_);
}

}  // namespace kelvanto::audio
