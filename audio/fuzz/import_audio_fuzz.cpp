// An outside recording handed to the import: the first byte picks the source's extension (WAV,
// MP3, M4A, FLAC) and whether the recording is FLAC or WAV, the rest is the file. Whatever it
// holds, the import ends with a kind or a recording file, and a decoding failure leaves none.
#include <array>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "kelvanto/audio/import.hpp"

namespace {
std::filesystem::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("import-audio");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvanto::audio::ImportError;
  using kelvanto::fuzz::require;
  if (size == 0) return 0;
  constexpr std::array<const char*, 4> kSources = {"in.wav", "in.mp3", "in.m4a", "in.flac"};
  const auto source = folder / kSources[data[0] & 3];
  const auto destination = folder / ((data[0] & 4) ? "audio.wav" : "audio.flac");
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  const auto outcome = kelvanto::audio::import_audio_file(source, destination);
  if (outcome) {
    require(outcome->sample_rate > 0 && outcome->channels > 0, "an import without rate or channels");
    require(std::filesystem::is_regular_file(destination), "an import without its recording file");
    require(!outcome->passthrough || std::filesystem::file_size(destination) == size - 1,
            "a copy of another size");
  } else if (outcome.error().kind != ImportError::Kind::read_failure) {
    // The pass-through reader's refusals leave the destination as they found it: absent here.
    require(!std::filesystem::exists(destination), "a failed import left its recording file");
  }
  std::filesystem::remove(source, ignored);
  return 0;
}
