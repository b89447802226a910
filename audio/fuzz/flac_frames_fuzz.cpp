// A recording file that a crash left unfinalised, as the start-up recovery scans it: whatever it
// holds, the scan ends with an error or a count of frames that lie inside the file.
#include <cstdio>

#include "fuzz_support.hpp"
#include "kelvanto/audio/flac_repair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!file) return 0;
  const auto scan = kelvanto::audio::scan_flac_frames(file);
  if (!scan) return 0;
  kelvanto::fuzz::require(scan->frames_end <= size, "the frames end inside the file");
  kelvanto::fuzz::require(scan->frames == 0 || scan->info.total_samples > 0, "frames hold samples");
  return 0;
}
