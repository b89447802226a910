#include "kelvanto/diarize/resident.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "kelvanto/base/log.hpp"

namespace kelvanto::diarize {
namespace {

using namespace std::chrono_literals;
using base::log::Capture;
using base::log::Level;

// An engine that answers one turn whose speaker is the build number.
struct CountingFactory {
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> throw_in_run = std::make_shared<std::atomic<bool>>(false);

  EngineFactory factory() const {
    return [builds = builds, fail = fail, throw_in_run = throw_in_run](
               const DiarizeModelPaths& paths,
               const DiarizeConfig&) -> std::expected<std::unique_ptr<Diarizer>, DiarizeError> {
      if (*fail)
        return std::unexpected(
            DiarizeError::diarize("init embedding extractor: no model found at " + paths.embedding.string()));
      struct Engine final : Diarizer {
        std::uint32_t id;
        std::shared_ptr<std::atomic<bool>> throws;
        std::expected<DiarizationResult, DiarizeError> diarize(std::span<const float> samples,
                                                               DiarizeProgress progress) override {
          if (*throws) throw std::runtime_error("boom");
          if (progress) progress(100, 100);
          return DiarizationResult{{0, samples.size(), id}};
        }
      };
      auto engine = std::make_unique<Engine>();
      engine->id = static_cast<std::uint32_t>(++*builds);
      engine->throws = throw_in_run;
      return engine;
    };
  }
};

const DiarizeModelPaths kPaths{"/models/seg.onnx", "/models/emb.onnx"};

DiarizeConfig config_with(float threshold) {
  DiarizeConfig c;
  c.provider = "coreml";
  c.cluster_threshold = threshold;
  return c;
}

TEST(ResidentDiarizer, ReusesRebuildsAndKeepsTheOldEngineWhenABuildFails) {
  CountingFactory f;
  auto diarizer = ResidentDiarizer::spawn(std::nullopt, f.factory());
  ASSERT_TRUE(diarizer);
  Capture logs;
  auto first = (*diarizer)->run(kPaths, config_with(0.5f), std::vector<float>(10), nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front().speaker, 1u);

  // Same key, written differently, and a change outside the key: reused.
  DiarizeConfig other_hop = config_with(0.5f);
  other_hop.seg_hop_secs = 5.0f;
  other_hop.cluster_method = ClusterMethod::Hdbscan;
  const DiarizeModelPaths doubled{"/models//seg.onnx", "/models/emb.onnx"};
  EXPECT_EQ((*diarizer)->run(doubled, other_hop, std::vector<float>(10), nullptr)->front().speaker, 1u);
  EXPECT_TRUE(
      logs.contains(Level::info, kResidentLogTarget, "diarize: reusing resident engine (no cold load)"));

  // Another threshold rebuilds; a failing build leaves the engine for 0.6 loaded.
  EXPECT_EQ((*diarizer)->run(kPaths, config_with(0.6f), std::vector<float>(10), nullptr)->front().speaker,
            2u);
  *f.fail = true;
  auto failed = (*diarizer)->run(kPaths, config_with(0.7f), std::vector<float>(10), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "diarize: init embedding extractor: no model found at /models/emb.onnx");
  EXPECT_EQ((*diarizer)->run(kPaths, config_with(0.6f), std::vector<float>(10), nullptr)->front().speaker,
            2u);
  EXPECT_EQ(*f.builds, 2);
}

TEST(ResidentDiarizer, WarmThenRunFromAnotherThreadReusesTheWarmEngine) {
  CountingFactory f;
  auto diarizer = ResidentDiarizer::spawn(std::nullopt, f.factory());
  ASSERT_TRUE(diarizer);
  std::thread warm([&] { EXPECT_TRUE((*diarizer)->warm(kPaths, config_with(0.5f))); });
  warm.join();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  auto turns = (*diarizer)->run(kPaths, config_with(0.5f), std::vector<float>(3),
                                [&](std::uint32_t d, std::uint32_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(turns);
  EXPECT_EQ(*f.builds, 1);
  EXPECT_EQ(progress.size(), 1u);
}

TEST(ResidentDiarizer, AFaultInAJobAnswersItAndTheWorkerServesOn) {
  CountingFactory f;
  auto diarizer = ResidentDiarizer::spawn(std::nullopt, f.factory());
  ASSERT_TRUE(diarizer);
  *f.throw_in_run = true;
  auto faulted = (*diarizer)->run(kPaths, config_with(0.5f), std::vector<float>(1), nullptr);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().message(), "diarize: resident job failed: boom");
  *f.throw_in_run = false;
  EXPECT_TRUE((*diarizer)->run(kPaths, config_with(0.5f), std::vector<float>(1), nullptr));
}

TEST(ResidentDiarizer, IdleUnloadHappensOncePerLoad) {
  CountingFactory f;
  Capture logs;
  auto diarizer = ResidentDiarizer::spawn(100ms, f.factory());
  ASSERT_TRUE(diarizer);
  ASSERT_TRUE((*diarizer)->warm(kPaths, config_with(0.5f)));
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(logs.count(Level::info, kResidentLogTarget, "diarize: idle timeout reached"), 1u);
  ASSERT_TRUE((*diarizer)->run(kPaths, config_with(0.5f), std::vector<float>(1), nullptr));
  EXPECT_EQ(*f.builds, 2);
}

TEST(ResidentDiarizer, AfterReleaseSubmissionsFindTheWorkerGone) {
  CountingFactory f;
  auto diarizer = ResidentDiarizer::spawn(std::nullopt, f.factory());
  ASSERT_TRUE(diarizer);
  (*diarizer)->release();
  auto late = (*diarizer)->warm(kPaths, config_with(0.5f));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "diarize: resident diarizer worker gone");
}

TEST(ResidentDiarizer, IdleTimeFromTheEnvironment) {
  const struct {
    const char* text;
    std::optional<std::chrono::milliseconds> expected;
  } cases[] = {
      {"0", std::nullopt}, {" 30 ", 30s}, {"+7", 7s},  {"-5", 600s},
      {"abc", 600s},       {"", 600s},    {"+", 600s}, {"99999999999999999999999", 600s},
  };
  for (const auto& c : cases) {
    ::setenv("KELVANTO_DIARIZE_IDLE_SECS", c.text, 1);
    EXPECT_EQ(diarize_idle_time(), c.expected) << c.text;
  }
  ::unsetenv("KELVANTO_DIARIZE_IDLE_SECS");
  EXPECT_EQ(diarize_idle_time(), 600s);
}

}  // namespace
}  // namespace kelvanto::diarize
