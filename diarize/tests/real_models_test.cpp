#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "kelvanto_test_paths.hpp"
#include "tones.hpp"

namespace kelvanto::diarize {
namespace {

const std::filesystem::path kModels = KELVANTO_TINY_MODELS_DIR;

DiarizeModelPaths tiny_models() {
  return {kModels / "segmentation.onnx", kModels / "embedding.onnx"};
}

TEST(RealModels, AlternatingTonesGiveTwoSpeakersChangingOnTime) {
  auto engine = OnnxDiarizer::create(tiny_models(), standard_diarize_config(0.55f));
  ASSERT_TRUE(engine) << engine.error().message();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  auto turns = (*engine)->diarize(testing::alternating_tones(), [&](std::uint32_t done, std::uint32_t total) {
    progress.emplace_back(done, total);
  });
  ASSERT_TRUE(turns) << turns.error().message();
  ASSERT_EQ(turns->size(), 4u);
  const std::uint32_t speakers[] = {0, 1, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*turns)[i].speaker, speakers[i]) << i;
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>((*turns)[i].start_ms), 10000.0 * i, 100.0) << i;
    }
    if (i < 3) {
      EXPECT_NEAR(static_cast<double>((*turns)[i].end_ms), 10000.0 * (i + 1), 100.0) << i;
    }
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(100u, 100u));
}

TEST(RealModels, MissingOrTruncatedEmbeddingModelIsAnInitError) {
  base::TempDir dir;
  const auto truncated = dir / "embedding.onnx";
  {
    std::ifstream in(kModels / "embedding.onnx", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 3));
  }
  for (const auto& embedding : {dir / "missing.onnx", truncated}) {
    auto engine =
        OnnxDiarizer::create({kModels / "segmentation.onnx", embedding}, standard_diarize_config(0.55f));
    ASSERT_FALSE(engine);
    EXPECT_TRUE(engine.error().message().starts_with("diarize: init embedding extractor: "))
        << engine.error().message();
  }
}

TEST(RealModels, BrokenSegmentationModelIsALoadError) {
  base::TempDir dir;
  std::ofstream(dir / "empty.onnx").close();
  auto engine =
      OnnxDiarizer::create({dir / "empty.onnx", kModels / "embedding.onnx"}, standard_diarize_config(0.55f));
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().message().starts_with("diarize: load segmentation model: "))
      << engine.error().message();
  // A model whose input cannot take one window.
  auto wrong = OnnxDiarizer::create({kModels / "embedding.onnx", kModels / "embedding.onnx"},
                                    standard_diarize_config(0.55f));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("diarize: set input fact: ")) << wrong.error().message();
}

}  // namespace
}  // namespace kelvanto::diarize
