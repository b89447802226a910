// Recordings a crash left unfinalised: the header is rewritten for the frames that decode.
#include "kelvanto/audio/flac_repair.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "audio_test_support.hpp"
#include "kelvanto/base/temp_dir.hpp"

namespace kelvanto::audio {
namespace {

namespace fs = std::filesystem;

// A FLAC file as a killed program leaves it: provisional header, whole frames, nothing finalised.
void write_unfinalised(const fs::path& path, const std::vector<std::int16_t>& samples) {
  auto sink = FlacSink::create(path, kRecordingFormat);
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->write(samples));
}

TEST(FlacRepair, CutsATornFrameAndDescribesWhatDecodes) {
  base::TempDir dir;
  const auto path = dir.path() / "audio.flac";
  const auto samples = testing::noise_i16(2 * 4096 * 5 + 1000, 7);
  write_unfinalised(path, samples);
  const auto whole_size = fs::file_size(path);
  {
    // The last frame was being written when the process died.
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    const auto bytes = testing::read_bytes(path);
    torn.write(reinterpret_cast<const char*>(bytes.data()) + 42, 300);
  }

  const auto repaired = repair_flac_header(path);
  ASSERT_TRUE(repaired) << repaired.error().message();
  const auto decoded = testing::decode_flac(path);
  ASSERT_TRUE(decoded.ok);
  // libFLAC holds one block back, so the frames on disk end one or two blocks before the input.
  EXPECT_EQ(repaired->frames, decoded.frame_blocks.size());
  EXPECT_EQ(decoded.total_samples, repaired->info.total_samples);
  EXPECT_EQ(decoded.samples.size(), 2 * decoded.total_samples);
  EXPECT_GE(repaired->frames, 3u);
  EXPECT_EQ(fs::file_size(path), whole_size);
  EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.begin() + decoded.samples.size()),
            decoded.samples);
  testing::expect_flac_verifies(path);

  // A second pass finds the same and changes nothing.
  const auto again = repair_flac_header(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->info.total_samples, repaired->info.total_samples);
  EXPECT_EQ(again->info.md5, repaired->info.md5);
}

TEST(FlacRepair, LeavesFilesWithoutFramesAndRefusesOthers) {
  base::TempDir dir;
  const auto empty = dir.path() / "empty.flac";
  write_unfinalised(empty, {});
  const auto scan = repair_flac_header(empty);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->frames, 0u);
  EXPECT_EQ(fs::file_size(empty), kFlacHeaderSize);

  const auto other = dir.path() / "other.flac";
  std::ofstream(other, std::ios::binary) << "RIFF....WAVEfmt ";
  EXPECT_FALSE(repair_flac_header(other));
  EXPECT_FALSE(repair_flac_header(dir.path() / "missing.flac"));
}

}  // namespace
}  // namespace kelvanto::audio
