// An audio file handed to the transcriber, decoded and brought to the model's rate, through a
// temporary file as the program reads it: the first byte picks the name, so the rest goes to the
// WAV reader, the FLAC decoder, or the MP3 or M4A decoder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fuzz_support.hpp"
#include "kelvanto/transcriber/audio.hpp"
#include "kelvanto/transcriber/recording_lanes.hpp"

namespace {
std::filesystem::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  folder = kelvanto::fuzz::scratch_folder("audio");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvanto::transcriber;
  using kelvanto::fuzz::require;
  if (size == 0) return 0;
  static const char* const kNames[] = {"in.wav", "in.FLAC", "in.mp3", "in.m4a"};
  const auto path = folder / kNames[data[0] & 3];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const auto decoded = decode_audio_file(path);
  if (decoded) {
    require(decoded->channels > 0, "decoded audio without channels");
    // What the transcriber does with it next: mono, resampled to the model's rate, piece by
    // piece; it must give what the whole decoded buffer gives.
    const auto loaded = load_audio_mono_16k(path);
    const std::size_t channels = decoded->channels;
    std::vector<float> mono;
    for (std::size_t f = 0; f + channels <= decoded->samples.size(); f += channels) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c)
        sum += static_cast<float>(decoded->samples[f + c]) * (1.0f / 32767.0f);
      mono.push_back(sum / static_cast<float>(channels));
    }
    const auto whole = decoded->sample_rate == kModelRate
                           ? std::expected<std::vector<float>, TranscriberError>(mono)
                           : resample_to_model_rate(mono, decoded->sample_rate);
    require(loaded.has_value() == whole.has_value(),
            "loading and whole-buffer resampling disagree on failure");
    if (loaded) require(loaded->samples == *whole, "loading differs from the whole-buffer computation");
    // The enrichment pass's lanes, decoded block by block to scratch files: the first lane must
    // be the whole buffer's first channel, scaled and resampled (a few channels only: one file each).
    if (channels <= 4) {
      const auto lanes = open_recording_lanes(path, folder);
      std::vector<float> first;
      for (std::size_t f = 0; f + channels <= decoded->samples.size(); f += channels)
        first.push_back(static_cast<float>(decoded->samples[f]) * (1.0f / 32767.0f));
      const auto lane = decoded->sample_rate == kModelRate
                            ? std::expected<std::vector<float>, TranscriberError>(first)
                            : resample_to_model_rate(first, decoded->sample_rate);
      require(lanes.has_value() == lane.has_value(), "the lanes and the whole buffer disagree on failure");
      if (lanes) {
        require(lanes->lanes.size() == channels, "a lane per channel");
        require(lanes->lanes[0]->slice(0, lanes->lanes[0]->size()) == *lane,
                "the first lane differs from the whole-buffer computation");
      }
    }
  }
  if ((data[0] & 3) == 0) {
    const auto wav = read_wav_file(path);
    require(wav.has_value() == decoded.has_value(), "the WAV reader and the decoder disagree");
    std::vector<std::int16_t> blocks;
    const auto shape =
        read_wav_blocks(path, [&](std::span<const std::int16_t> block, std::uint32_t, std::uint16_t) {
          blocks.insert(blocks.end(), block.begin(), block.end());
        });
    require(shape.has_value() == wav.has_value(), "the WAV block reader and the whole reader disagree");
    if (shape) require(blocks == wav->samples, "the WAV blocks differ from the whole file");
  }
  return 0;
}
