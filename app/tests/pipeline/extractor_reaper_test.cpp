#include "kelvanto/app/pipeline/extractor_reaper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "kelvanto/app/pipeline/resident_extractor.hpp"
#include "kelvanto/base/log.hpp"

namespace kelvanto::app::pipeline {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kUnloaded =
    "voice-id: idle timeout reached; unloaded resident embedding extractor (will reload on next identified "
    "note)";

TEST(ExtractorReaper, ReleasesTheExtractorOnceIdleLongEnoughWhileItsHoldersKeepIt) {
  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  const auto held = resident_embedding_extractor("embedding.onnx");
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  ASSERT_NE(held, nullptr);
  const auto last_use = embedding_extractor_last_use();
  ASSERT_TRUE(last_use);

  base::log::Capture log;
  EXPECT_FALSE(extractor_reaper_pass(600, *last_use + 599s));
  EXPECT_FALSE(extractor_reaper_pass(std::numeric_limits<std::uint64_t>::max(), *last_use + 100'000h));
  EXPECT_EQ(embedding_extractor_last_use(), last_use);
  EXPECT_FALSE(log.contains(base::log::Level::info, "kelvanto_lib::commands", kUnloaded));

  EXPECT_TRUE(extractor_reaper_pass(600, *last_use + 600s));
  EXPECT_TRUE(log.contains(base::log::Level::info, "kelvanto_lib::commands", kUnloaded));
  EXPECT_EQ(embedding_extractor_last_use(), std::nullopt);
  EXPECT_FALSE(extractor_reaper_pass(600, *last_use + 10'000s));
  // Work that took the extractor before finishes with it.
  EXPECT_TRUE(held->embed(std::vector<float>(16000, 0.1F)));

  setenv("KELVANTO_TEST_SPEAKER_EMBEDDER", "1", 1);
  const auto reloaded = resident_embedding_extractor("embedding.onnx");
  unsetenv("KELVANTO_TEST_SPEAKER_EMBEDDER");
  EXPECT_NE(reloaded, held);
  EXPECT_TRUE(embedding_extractor_last_use());
}

}  // namespace
}  // namespace kelvanto::app::pipeline
