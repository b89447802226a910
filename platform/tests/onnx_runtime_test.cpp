/*
 * Runs small ONNX models on synthetic sine tones, whose class or similarity is known in advance.
 * The session tests classify each frame and provoke errors on opening and running; the extractor
 * tests compare embeddings by cosine similarity and check that unusable models are turned down
 * with a telling message. Failures come back as values, so a result is tested before it is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "kelvanto/base/temp_dir.hpp"
#include "kelvanto/platform/onnx_session.hpp"
#include "kelvanto/platform/speaker_embedding_extractor.hpp"
#include "kelvanto_test_paths.hpp"

namespace kelvanto::platform {
namespace {

const std::filesystem::path kModels = KELVANTO_TINY_MODELS_DIR;
// Ten seconds at the 16000 samples per second that tone assumes.
constexpr std::int64_t kWindow = 160000;

std::vector<float> tone(double freq, std::size_t n, double amplitude = 0.5, double phase = 0.0) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * i / 16000.0 + phase));
  }
  return samples;
}

// The first half of `model`, inside `dir` so it goes with the test however the test ends.
std::filesystem::path truncated_copy(const base::TempDir& dir, const std::filesystem::path& model) {
  const auto out = dir / model.filename();
  std::ifstream in(model, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // Half the byte count, rounded down, so the copy keeps the model's beginning but breaks off in
  // the middle.
  std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  return out;
}

// The class of each frame: the index of its largest score.
std::vector<int> classes(const OnnxTensor& y) {
  // The shape is batch, frames, scores; only the first batch entry is read.
  const auto frames = static_cast<std::size_t>(y.shape[1]);
  const auto width = static_cast<std::size_t>(y.shape[2]);
  std::vector<int> out;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = y.values.data() + f * width;
    out.push_back(static_cast<int>(std::max_element(row, row + width) - row));
  }
  return out;
}

// Gives 1 for vectors of the same direction and 0 for perpendicular ones. b must be at least as
// long as a, and an all-zero vector gives 0 / 0, a NaN that fails the comparisons below.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(OnnxSession, SegmentationModelTellsTheTonesAndSilenceApart) {
  // Pinning both named dimensions to numbers makes the reported input shape exactly 1 x 1 x
  // 160000.
  auto session = OnnxSession::open(kModels / "segmentation.onnx",
                                   {.fixed_dimensions = {{"batch", 1}, {"samples", kWindow}}});
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_TRUE(session->inputs()[0].is_float);
  EXPECT_EQ(session->inputs()[0].dims, (std::vector<std::int64_t>{1, 1, kWindow}));
  const std::vector<std::int64_t> shape{1, 1, kWindow};
  // Frequency 0 stands for silence, which must come out as class 0.
  for (const auto& [freq, expected] : {std::pair{220.0, 1}, {1760.0, 2}, {0.0, 0}}) {
    const auto samples = freq > 0 ? tone(freq, kWindow) : std::vector<float>(kWindow, 0.0f);
    auto y = session->run(samples, shape);
    ASSERT_TRUE(y) << y.error();
    ASSERT_EQ(y->shape, (std::vector<std::int64_t>{1, 589, 7}));
    for (int c : classes(*y)) ASSERT_EQ(c, expected) << freq;
  }
}

TEST(OnnxSession, BrokenFilesAndWrongInputsAreErrors) {
  EXPECT_FALSE(OnnxSession::open(kModels / "missing.onnx"));
  const base::TempDir dir;
  EXPECT_FALSE(OnnxSession::open(truncated_copy(dir, kModels / "segmentation.onnx")));
  auto session = OnnxSession::open(kModels / "segmentation.onnx");
  ASSERT_TRUE(session);
  const std::vector<float> samples(100);
  // The shape covers exactly the 100 samples, so the size agrees and the rank is what is wrong:
  // the model takes three dimensions.
  const std::vector<std::int64_t> wrong_rank{100};
  auto y = session->run(samples, wrong_rank);
  ASSERT_FALSE(y);
  EXPECT_TRUE(y.error().starts_with("run model: ")) << y.error();
}

TEST(SpeakerEmbeddingExtractor, KeepsOneToneTogetherAndTheTwoApart) {
  auto extractor = SpeakerEmbeddingExtractor::create(
      {.model = (kModels / "embedding.onnx").string(), .provider = "coreml"});
  ASSERT_TRUE(extractor) << extractor.error();
  EXPECT_EQ((*extractor)->dim(), 256);
  auto low = (*extractor)->compute(tone(220, 32000), 16000);
  // Longer (3 s against 2 s), quieter and shifted in phase, yet it must land close to the first,
  // so the embedding has to follow the pitch rather than these.
  auto low_again = (*extractor)->compute(tone(220, 48000, 0.3, 1.0), 16000);
  auto high = (*extractor)->compute(tone(1760, 32000), 16000);
  ASSERT_TRUE(low && low_again && high);
  ASSERT_EQ(low->size(), 256u);
  EXPECT_GT(cosine(*low, *low_again), 0.95);
  EXPECT_LT(cosine(*low, *high), 0.45);
}

TEST(SpeakerEmbeddingExtractor, RefusesUnusableModelsBeforeTheLibrarySeesThem) {
  const base::TempDir dir;
  const auto missing = (kModels / "missing.onnx").string();
  // Each model fails at a different stage: no file, a file that cannot be loaded, and a loadable
  // model whose first output does not suit an embedding.
  const struct {
    std::string model;
    std::string error_start;
  } cases[] = {
      {missing, "no model found at " + missing},
      {truncated_copy(dir, kModels / "embedding.onnx").string(), "load embedding model: "},
      {(kModels / "segmentation.onnx").string(), "embedding model: the first output"},
  };
  for (const auto& c : cases) {
    auto extractor = SpeakerEmbeddingExtractor::create({.model = c.model});
    ASSERT_FALSE(extractor) << c.model;
    EXPECT_TRUE(extractor.error().starts_with(c.error_start)) << extractor.error();
  }
}

TEST(SpeakerEmbeddingExtractor, ProviderTextReachingTheLibrary) {
  EXPECT_EQ(sherpa_provider(std::nullopt), "cpu");
  // coreml becomes cpu, as does a missing choice, while cuda passes through unchanged; the
  // extractor test above asks for coreml and so runs on cpu.
  EXPECT_EQ(sherpa_provider("coreml"), "cpu");
  EXPECT_EQ(sherpa_provider("cpu"), "cpu");
  EXPECT_EQ(sherpa_provider("cuda"), "cuda");
}

}  // namespace
}  // namespace kelvanto::platform
