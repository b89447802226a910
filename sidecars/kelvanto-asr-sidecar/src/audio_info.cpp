/*
 * Computes a recording's length from its header, without decoding: 480,000 frames at 16,000 Hz
 * give 30,000 ms, and an unreadable file gives 0.
 */
#include <sndfile.h>

#include "words.hpp"

namespace kelvanto::asr_sidecar {

std::int64_t audioDurationMs(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  if (!handle) return 0;
  sf_close(handle);
  if (!(info.samplerate > 0)) return 0;
  return round_ms(static_cast<double>(info.frames) / static_cast<double>(info.samplerate) * 1000.0);
}

}  // namespace kelvanto::asr_sidecar
