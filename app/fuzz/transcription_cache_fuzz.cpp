// A note's transcription-cache.json: the lenient record reader never fails loudly, and a record
// it accepted writes back as one it reads the same.
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.hpp"
#include "kelvanto/app/pipeline/transcription_cache.hpp"

namespace {
std::filesystem::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("transcription-cache");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pipeline = kelvanto::app::pipeline;
  using kelvanto::fuzz::require;
  auto read = pipeline::parse_transcription_cache(kelvanto::fuzz::as_text(data, size));
  if (!read) return 0;
  const auto path = folder / "transcription-cache.json";
  require(pipeline::write_transcription_cache(path, *read).has_value(), "an accepted cache writes back");
  require(pipeline::read_transcription_cache(path) == read, "a written cache reads back the same");
  return 0;
}
