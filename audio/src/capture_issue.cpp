/*
 * Formats a capture issue for debug output and derives a capture id from a UTC time.
 */
#include <fmt/format.h>

#include "kelvanto/audio/recorder.hpp"
#include "kelvanto/base/debug_quote.hpp"

namespace kelvanto::audio {

std::string CaptureIssue::debug() const {
  if (kind == Kind::NoSamples) return "NoSamples";
  return fmt::format("MixerWorkerFault {{ detail: {} }}", base::debug_quoted(detail));
}

// Fields are zero-padded, so 7:05:09 ends in T070509; two instants within the same second give the
// same id.
std::string capture_id_for(base::UtcInstant instant) {
  const base::CivilDateTime t = base::to_civil(instant);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.date.year, t.date.month, t.date.day, t.hour,
                     t.minute, t.second);
}

}  // namespace kelvanto::audio
