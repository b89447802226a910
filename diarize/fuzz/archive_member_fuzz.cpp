// A downloaded model archive: the member is copied out, or the destination stays as it was.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.hpp"
#include "kelvanto/diarize/model_files.hpp"

namespace {
// Set once by LLVMFuzzerInitialize, before the first input, and reused by every input after it.
std::filesystem::path folder;

std::string read(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, so a destination that has vanished also
  // fails the comparison with "old".
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::fuzz::require;
  const auto archive = folder / "seg.tar.bz2";
  const auto destination = folder / "segmentation.onnx";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Restores the known content, since an earlier input may have replaced it. Both streams are
    // closed by the end of this block, so extraction sees complete files.
    std::ofstream(destination, std::ios::binary | std::ios::trunc) << "old";
  }
  const auto done = kelvanto::diarize::extract_archive_member(
      archive, "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", destination);
  if (!done) require(read(destination) == "old", "a failed extraction changed the destination");
  // Holds after success as well as failure.
  require(!std::filesystem::exists(folder / "segmentation.onnx.partial"), "a partial file was left behind");
  return 0;
}
