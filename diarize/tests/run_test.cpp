#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/thread_name.hpp"
#include "kelvanto/diarize/onnx_diarizer.hpp"

namespace kelvanto::diarize {
namespace {

using testing::fake_backends;
using testing::FakeBackendsOptions;
using testing::marked_samples;
using Progress = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::unique_ptr<OnnxDiarizer> engine(FakeBackendsOptions options = {}) {
  auto built =
      OnnxDiarizer::create({"seg.onnx", "emb.onnx"}, standard_diarize_config(0.55f), fake_backends(options));
  EXPECT_TRUE(built);
  return std::move(*built);
}

DiarizeProgress record(Progress& into) {
  return [&into](std::uint32_t d, std::uint32_t t) { into.emplace_back(d, t); };
}

TEST(WindowPlan, FullWindowsAndATail) {
  EXPECT_EQ(plan_windows(160000, 32000), (std::vector<SegmentWindow>{{0, 160000}}));
  EXPECT_EQ(plan_windows(200, 32000), (std::vector<SegmentWindow>{{0, 200}}));
  EXPECT_EQ(plan_windows(160001, 32000), (std::vector<SegmentWindow>{{0, 160000}, {32000, 160001}}));
  const auto plan = plan_windows(500000, 32000);
  ASSERT_EQ(plan.size(), 12u);
  EXPECT_EQ(plan[10], (SegmentWindow{320000, 480000}));
  EXPECT_EQ(plan[11], (SegmentWindow{352000, 500000}));
}

TEST(SegmentationWindow, ClassOfAFrameAndItsActivity) {
  struct Scripted final : SegmentationModel {
    std::vector<float> row;
    std::expected<SegmentationScores, std::string> run(std::span<const float>) const override {
      return SegmentationScores{1, row.size(), row};
    }
  };
  const float nan = std::nanf("");
  const struct {
    std::vector<float> row;
    FrameActivity expected;
  } cases[] = {
      {{0, 0.2f, 0.9f, 0, 0, 0, 0}, {0, 1, 0}},       // class 2
      {{0, 0.5f, 0, 0, 0.5f, 0, 0}, {1, 1, 0}},       // a tie: the later class, 4
      {{0, 0, 0, 0, 0, 0, 0, 3.0f}, {0, 0, 0}},       // class 7 is beyond the table
      {{}, {0, 0, 0}},                                // no classes: class 0
      {{0.9f, nan, 0.1f, 0, 0, 0, 0}, {0, 1, 0}},     // NaN takes over, then 0.1 replaces it: class 2
      {{0.9f, nan, 0.1f, 0, 0, 0, 2.0f}, {0, 1, 1}},  // class 6
  };
  const Powerset powerset = make_powerset();
  for (const auto& c : cases) {
    Scripted model;
    model.row = c.row;
    auto frames = run_segmentation_window(model, powerset, std::vector<float>(10));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->first.size(), 1u);
    EXPECT_EQ(frames->first[0], c.expected);
  }
}

TEST(Masks, OverlappedFramesGoSilent) {
  const std::vector<WindowActivity> windows{{{1, 1, 0}, {0, 1, 0}, {1, 1, 1}, {0, 0, 0}}};
  EXPECT_EQ(mask_overlapped_frames(windows),
            (std::vector<WindowActivity>{{{0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}}}));
}

TEST(Diarize, OneWindowProgressAndTwoSpeakers) {
  auto e = engine({.processors = 1});
  Progress progress;
  // Class 1 (local speaker 0) for 5 s, then class 2 (local speaker 1) for 5 s.
  auto turns = e->diarize(marked_samples({{1, 80000}, {2, 80000}}), record(progress));
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[0].speaker, 0u);
  EXPECT_EQ((*turns)[1].speaker, 1u);
  EXPECT_NEAR(static_cast<double>((*turns)[1].start_ms), 5000.0, 40.0);
  EXPECT_EQ(progress, (Progress{{40, 100}, {40, 100}, {90, 100}, {90, 100}, {100, 100}}));
}

TEST(Diarize, DegenerateInputs) {
  auto e = engine();
  Progress none;
  EXPECT_EQ(e->diarize({}, record(none)), DiarizationResult{});
  EXPECT_TRUE(none.empty());
  Progress silent;
  EXPECT_EQ(e->diarize(std::vector<float>(200000, 0.0f), record(silent)), DiarizationResult{});
  ASSERT_GE(silent.size(), 2u);
  EXPECT_EQ(silent[silent.size() - 2], std::make_pair(90u, 100u));
  EXPECT_EQ(silent.back(), std::make_pair(100u, 100u));
  Progress tiny;
  EXPECT_EQ(e->diarize(marked_samples({{1, 200}}), record(tiny)), DiarizationResult{});
  EXPECT_EQ(tiny.back(), std::make_pair(100u, 100u));
}

TEST(Diarize, AFailingWindowEndsTheRunWithoutProgress) {
  auto e = engine({.failing_windows = {5}});
  Progress progress;
  // 20 windows at the 2-s hop: (20 − 1) × 32,000 + 160,000 samples.
  auto turns = e->diarize(marked_samples({{1, 19 * 32000 + 160000}}), record(progress));
  ASSERT_FALSE(turns);
  EXPECT_EQ(turns.error().message(), "diarize: run model: scripted failure");
  EXPECT_TRUE(progress.empty());
}

TEST(Diarize, EmbeddingFailureAndNaNEmbeddings) {
  {
    auto e = engine({.failing_extractions = {1}});
    Progress progress;
    auto turns = e->diarize(marked_samples({{1, 80000}, {2, 80000}}), record(progress));
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error().message(), "diarize: embedding extract: no embedding computed");
    EXPECT_EQ(progress, (Progress{{40, 100}, {40, 100}}));
  }
  base::log::Capture logs;
  auto e = engine({.processors = 1, .nan_extractions = {1}});
  const auto samples = marked_samples({{1, 80000}, {2, 80000}});
  auto seg = e->segment(samples, nullptr);
  ASSERT_TRUE(seg);
  auto segments = e->embed_segments(samples, seg->windows, mask_overlapped_frames(seg->windows), nullptr);
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->keys, (std::vector<SegmentKey>{{0, 0}}));
  EXPECT_TRUE(logs.contains(base::log::Level::warn, kEngineLogTarget,
                            "diarize: NaN embedding for chunk 0 speaker 1; skipped"));
}

TEST(Embeddings, CleanFramesWhenEnoughAndTheirShare) {
  auto e = engine({.processors = 1});
  // 150 active frames of local speaker 0, 30 of them overlapped by speaker 1 (class 4).
  const auto samples = marked_samples({{1, 120 * 270}, {4, 30 * 270}, {0, 160000 - 150 * 270}});
  auto seg = e->segment(samples, nullptr);
  ASSERT_TRUE(seg);
  auto segments = e->embed_segments(samples, seg->windows, mask_overlapped_frames(seg->windows), nullptr);
  ASSERT_TRUE(segments);
  ASSERT_FALSE(segments->embeddings.empty());
  EXPECT_EQ(segments->keys.front(), (SegmentKey{0, 0}));
  EXPECT_FLOAT_EQ(segments->embeddings.front().clean_fraction, 0.8f);
}

TEST(Diarize, LoadAdaptsTheSegmentationWorkers) {
  base::log::Capture logs;
  ::setenv("KELVANTO_DIARIZE_SEG_HOP_SECS", "0.017", 1);
  auto built = OnnxDiarizer::create({"s", "e"}, standard_diarize_config(0.55f),
                                    fake_backends({.processors = 8, .cpu = {0, 50, 95, 95}}));
  ::unsetenv("KELVANTO_DIARIZE_SEG_HOP_SECS");
  ASSERT_TRUE(built);
  // 600 windows: three batches, two readings between them (95 % then 95 %).
  const auto samples = marked_samples({{1, 160000 + 599 * 272}});
  auto seg = (*built)->segment(samples, nullptr);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->windows.size(), 600u);
  EXPECT_TRUE(
      logs.contains(base::log::Level::info, kEngineLogTarget,
                    "diarize: parallel segmentation over 600 windows (cores=8, ambient_load=50%, ceiling=5, "
                    "initial workers=3, own_budget=70%, saturation_ceiling=90%)"));
  EXPECT_TRUE(logs.contains(base::log::Level::debug, kEngineLogTarget,
                            "diarize: seg concurrency 3 -> 2 (total_load=95%, saturation_ceiling=90%)"));
  EXPECT_TRUE(logs.contains(base::log::Level::debug, kEngineLogTarget, "diarize: seg concurrency 2 -> 1"));
}

TEST(Reconstruct, EqualTurnsKeepClusterOrderAndTooShortSegmentsGo) {
  auto e = engine({.processors = 1});
  // Two local speakers talking at once for 3 s, then speaker 0 for 0.4 s only.
  const auto samples = marked_samples({{4, 48000}, {0, 16000}, {1, 6400}, {0, 89600}});
  auto seg = e->segment(samples, nullptr);
  ASSERT_TRUE(seg);
  SegmentEmbeddings segments;
  segments.keys = {{0, 0}, {0, 1}};
  segments.embeddings = {{{1, 0}, 0, 3000, 0}, {{0, 1}, 0, 3000, 0}};
  const auto turns = e->reconstruct_turns(samples.size(), seg->windows, segments);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].speaker, 0u);
  EXPECT_EQ(turns[1].speaker, 1u);
  EXPECT_EQ(turns[0].start_ms, turns[1].start_ms);
  EXPECT_EQ(turns[0].end_ms, turns[1].end_ms);
}

}  // namespace
}  // namespace kelvanto::diarize
