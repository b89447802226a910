/*
 * Copies and clears the atomic health figures of the capture lanes. Accesses are relaxed and each
 * field is handled alone, so a snapshot taken during an update or a reset can mix old and new
 * values.
 */
#include "kelvanto/audio/capture_health.hpp"

namespace kelvanto::audio {

LaneHealthSnapshot LaneHealth::snapshot() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  return {samples.load(relaxed),  last_audible_ms.load(relaxed), rms.load(relaxed),
          peak_rms.load(relaxed), ever_audible.load(relaxed),    last_samples_ms.load(relaxed)};
}

void LaneHealth::reset() {
  constexpr auto relaxed = std::memory_order_relaxed;
  samples.store(0, relaxed);
  last_audible_ms.store(0, relaxed);
  rms.store(0.0f, relaxed);
  peak_rms.store(0.0f, relaxed);
  ever_audible.store(false, relaxed);
  last_samples_ms.store(0, relaxed);
}

void CaptureHealth::reset(bool with_system) {
  mic.reset();
  system.reset();
  system_present.store(false, std::memory_order_relaxed);
  system_present.store(with_system, std::memory_order_relaxed);
}

}  // namespace kelvanto::audio
