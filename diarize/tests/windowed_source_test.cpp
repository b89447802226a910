#include <gtest/gtest.h>

#include <atomic>

#include "kelvanto/diarize/onnx_diarizer.hpp"
#include "kelvanto/diarize/resident.hpp"
#include "kelvanto_test_paths.hpp"
#include "tones.hpp"

namespace kelvanto::diarize {
namespace {

const std::filesystem::path kWindowModels = KELVANTO_TINY_MODELS_DIR;

// Samples in memory that remember the longest stretch any one read asked for.
class WatchedSource final : public base::SampleSource {
 public:
  explicit WatchedSource(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::uint64_t size() const override { return samples_.size(); }
  void read(std::uint64_t first, std::span<float> out) const override {
    ASSERT_LE(first + out.size(), samples_.size());
    std::uint64_t seen = longest.load();
    while (out.size() > seen && !longest.compare_exchange_weak(seen, out.size())) {
    }
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
  }
  mutable std::atomic<std::uint64_t> longest{0};

 private:
  std::vector<float> samples_;
};

// Two voices taking turns for 80 s, with a pause: several segmentation windows and batches of
// speech records, none of which may need more than one window of the lane.
TEST(WindowedSource, TheEngineReadsAWindowAtATimeAndFindsTheSameTurns) {
  const auto samples = testing::tone_sequence(
      {{220, 10}, {1760, 10}, {220, 10}, {0, 5}, {1760, 15}, {220, 10}, {1760, 10}, {220, 10}});
  const DiarizeModelPaths paths{kWindowModels / "segmentation.onnx", kWindowModels / "embedding.onnx"};
  auto engine = OnnxDiarizer::create(paths, standard_diarize_config(0.55f));
  ASSERT_TRUE(engine) << engine.error().message();
  auto whole = (*engine)->diarize(samples, nullptr);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_GE(whole->size(), 4u);

  auto source = std::make_shared<WatchedSource>(samples);
  auto resident = ResidentDiarizer::spawn();
  ASSERT_TRUE(resident);
  auto windowed = (*resident)->run(paths, standard_diarize_config(0.55f), source, nullptr);
  ASSERT_TRUE(windowed) << windowed.error().message();
  EXPECT_EQ(*windowed, *whole);
  EXPECT_GT(source->longest.load(), 0u);
  EXPECT_LE(source->longest.load(), kWindowSamples);
}

}  // namespace
}  // namespace kelvanto::diarize
