// <note folder>/corrections.json: the strict reader, and what the writer saves reads back.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/voiceid/corrections.hpp"

namespace {
std::filesystem::path folder;

bool centroids_finite(const std::vector<kelvanto::voiceid::LiveCorrection>& list) {
  auto finite = [](const kelvanto::voiceid::Voiceprint& v) {
    for (float x : v)
      if (!std::isfinite(x)) return false;
    return true;
  };
  for (const auto& c : list)
    if (!finite(c.centroid) || (c.enroll_sample && !finite(c.enroll_sample->centroid))) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("corrections");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::voiceid;
  using kelvanto::fuzz::require;
  auto parsed = parse_corrections(kelvanto::fuzz::as_text(data, size));
  if (!parsed) return 0;
  require(save_corrections(folder, *parsed).has_value(), "accepted corrections could not be saved");
  auto loaded = load_corrections_strict(folder);
  require(loaded.has_value(), "saved corrections did not read back");
  // A centroid the file cannot hold is left out on writing; everything else survives as it was.
  if (centroids_finite(*parsed)) require(*loaded == *parsed, "saved corrections read back changed");
  require(serialize_corrections(*loaded) == serialize_corrections(*parsed),
          "saving twice wrote different text");
  return 0;
}
