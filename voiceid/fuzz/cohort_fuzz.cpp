// Cohort data: only the full 2000 x 256 size parses, so the input is tiled over that size (after a
// length byte that can cut it short) to reach the centring with odd values: NaN, infinities,
// zero rows.
#include <vector>

#include "fuzz_support.hpp"
#include "kelvanto/voiceid/cohort.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::voiceid;
  if (size < 2) return 0;
  const std::size_t full = kCohortRows * kCohortDim * 4;
  static std::vector<unsigned char> bytes;
  bytes.assign(data[0] == 0 ? full - 1 - (data[1] % 8) : full, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = data[1 + i % (size - 1)];
  const auto cohort = load_cohort(bytes);
  if (!cohort) return 0;
  kelvanto::fuzz::require(cohort->rows.size() == kCohortRows && cohort->mean.size() == kCohortDim,
                          "a cohort of the wrong shape");
  const Voiceprint query(kCohortDim, 0.5F);
  (void)cohort_score_stats_fast(query, *cohort);
  return 0;
}
